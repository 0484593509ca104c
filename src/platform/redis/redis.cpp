#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <deque>
#include <map>

#include "platform/base/fiber.h"

namespace redis {
namespace {

constexpr std::chrono::seconds kRetryAfter{1};       // an unreachable store is tried again after
constexpr std::chrono::minutes kOutageLogEvery{1};  // an outage is logged again after

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<uint64_t> next_client_id{1};

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;  // nil
  }
  return out;
}

// Appends a command to the context's output buffer; false when hiredis could not.
bool Append(redisContext* ctx, const Command& command) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(command.size());
  lengths.reserve(command.size());
  for (const std::string& arg : command) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lengths.data()) == REDIS_OK;
}

// What a fresh connection sends first: the credentials and the database, when not the defaults.
std::vector<Command> Handshake(const Address& address) {
  std::vector<Command> out;
  if (!address.password.empty()) {
    if (address.user.empty()) {
      out.push_back({"AUTH", address.password});
    } else {
      out.push_back({"AUTH", address.user, address.password});
    }
  }
  if (address.db != 0) out.push_back({"SELECT", std::to_string(address.db)});
  return out;
}

std::string ContextError(const redisContext* ctx, std::string_view fallback) {
  return ctx && ctx->err ? std::string(ctx->errstr) : std::string(fallback);
}

}  // namespace

Address ParseUrl(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "redis" || parsed->host().empty()) {
    throw config::ConfigError("redis.url: expected redis://[[user]:password@]host[:port][/db]");
  }
  Address out;
  out.host = parsed->host();
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) {
      throw config::ConfigError("redis.url: the port is not a number from 1 to 65535");
    }
    out.port = value;
  }
  if (parsed->has_userinfo()) {
    out.user = parsed->user();
    out.password = parsed->password();
  }
  std::string_view path = parsed->encoded_path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), out.db);
    if (ec != std::errc() || end != path.data() + path.size() || out.db < 0) {
      throw config::ConfigError("redis.url: the database is not a number");
    }
  }
  return out;
}

// ---- the pipelined connection of one I/O thread

// Commands of the thread's requests are appended to one output buffer and written together at
// the end of the loop's turn; replies come back in the order the commands went, and each goes
// to the request first in line. One request at a time reads; it hands reading on to the next
// in line when its own replies are in. A failure ends the connection for everyone in line.
class Client::Line {
 public:
  // Starts connecting (a host name is looked up here, so this runs off the event loop).
  Line(const Address& address, std::chrono::milliseconds timeout) : timeout_(timeout) {
    ctx_ = redisConnectNonBlock(address.host.c_str(), address.port);
    if (!ctx_ || ctx_->err) {
      const std::string error = ContextError(ctx_, "cannot connect");
      if (ctx_) redisFree(ctx_);
      throw Unavailable(error);
    }
    const std::vector<Command> handshake = Handshake(address);
    if (handshake.empty()) return;
    for (const Command& command : handshake) Append(ctx_, command);
    handshake_.expected = handshake.size();
    line_.push_back(&handshake_);
  }
  ~Line() {
    watch_.reset();  // before the descriptor goes
    redisFree(ctx_);
  }

  // Whether the connection cannot serve and no one is using it, so it can be replaced. A
  // connection with nothing in flight that has something to read was ended by the server (a
  // restart, a timeout): it is given up before a command is trusted to it.
  bool Spent() {
    if (!broken_ && line_.empty() && !flushing_ && !reading_) {
      pollfd p{ctx_->fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 0) Break("the server ended the connection");
    }
    return broken_ && !flushing_ && !reading_;
  }

  std::vector<Reply> Run(base::Fiber& fiber, const std::vector<Command>& commands) {
    if (broken_) throw Unavailable(error_);
    if (!watch_) watch_ = fiber.Watch(ctx_->fd);
    for (const Command& command : commands) {
      if (!Append(ctx_, command)) Break(ContextError(ctx_, "cannot queue a command"));
    }
    if (broken_) throw Unavailable(error_);
    Pending mine{.fiber = &fiber, .expected = commands.size()};
    mine.replies.reserve(commands.size());
    line_.push_back(&mine);
    if (!flushing_) Flush(fiber);
    while (!mine.done) {
      if (reading_) {
        // Woken with our replies, or to read them ourselves.
        mine.parked = true;
        fiber.Park();
        mine.parked = false;
        continue;
      }
      reading_ = true;
      Read(mine);
      reading_ = false;
      if (!line_.empty()) Wake(*line_.front());
    }
    if (!mine.error.empty()) throw Unavailable(mine.error);
    return std::move(mine.replies);
  }

 private:
  struct Pending {
    base::Fiber* fiber = nullptr;  // none for the handshake, which no one waits for
    size_t expected = 0;
    std::vector<Reply> replies;
    bool done = false;
    bool parked = false;  // only a parked fiber is woken, so no wake-up outlives its wait
    std::string error;
  };

  static void Wake(Pending& p) {
    if (p.parked) p.fiber->Unpark();
  }

  // Writes the output buffer once the loop's other requests had their turn to add to it.
  void Flush(base::Fiber& fiber) {
    flushing_ = true;
    fiber.Yield();
    int done = 0;
    while (!broken_) {
      if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
        Break(ContextError(ctx_, "cannot write"));
        break;
      }
      if (done) break;
      if (!watch_->WaitWritable(timeout_)) Break("no answer in time");
    }
    flushing_ = false;
  }

  void Read(Pending& mine) {
    while (!mine.done) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) {
        Break(ContextError(ctx_, "cannot read a reply"));
        return;
      }
      if (raw) {
        Deliver(static_cast<redisReply*>(raw));
        continue;
      }
      if (!watch_->WaitReadable(timeout_)) {
        Break("no answer in time");
        return;
      }
      if (redisBufferRead(ctx_) != REDIS_OK) {
        Break(ContextError(ctx_, "the connection ended"));
        return;
      }
    }
  }

  void Deliver(redisReply* raw) {
    Reply reply = Convert(raw);
    freeReplyObject(raw);
    if (line_.empty()) {
      Break("a reply no command asked for");
      return;
    }
    Pending* first = line_.front();
    if (!first->fiber && reply.IsError()) {
      Break("refused the connection: " + reply.text);
      return;
    }
    first->replies.push_back(std::move(reply));
    if (first->replies.size() < first->expected) return;
    first->done = true;
    line_.pop_front();
    if (first->fiber) Wake(*first);
  }

  // Fails everyone in line; the connection is replaced once no one uses it.
  void Break(const std::string& error) {
    if (!broken_) error_ = error;
    broken_ = true;
    for (Pending* p : line_) {
      p->error = error_;
      p->done = true;
      if (p->fiber) Wake(*p);
    }
    line_.clear();
  }

  const std::chrono::milliseconds timeout_;
  redisContext* ctx_ = nullptr;
  std::unique_ptr<base::FdWatch> watch_;
  Pending handshake_;
  std::deque<Pending*> line_;
  bool flushing_ = false;
  bool reading_ = false;
  bool broken_ = false;
  std::string error_;
};

// ---- the blocking connection

class Client::Blocking {
 public:
  Blocking(const Address& address, std::chrono::milliseconds timeout) {
    const timeval tv{.tv_sec = timeout.count() / 1000, .tv_usec = (timeout.count() % 1000) * 1000};
    ctx_ = redisConnectWithTimeout(address.host.c_str(), address.port, tv);
    if (!ctx_ || ctx_->err) {
      const std::string error = ContextError(ctx_, "cannot connect");
      if (ctx_) redisFree(ctx_);
      throw Unavailable(error);
    }
    redisSetTimeout(ctx_, tv);
    const std::vector<Command> handshake = Handshake(address);
    if (handshake.empty()) return;
    try {
      for (const Reply& r : Run(handshake)) {
        if (r.IsError()) throw Unavailable("refused the connection: " + r.text);
      }
    } catch (...) {
      redisFree(ctx_);
      throw;
    }
  }
  ~Blocking() { redisFree(ctx_); }

  std::vector<Reply> Run(const std::vector<Command>& commands) {
    for (const Command& command : commands) {
      if (!Append(ctx_, command)) throw Unavailable(ContextError(ctx_, "cannot queue a command"));
    }
    std::vector<Reply> out;
    out.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(ctx_, &raw) != REDIS_OK || !raw) throw Unavailable(ContextError(ctx_, "the connection ended"));
      out.push_back(Convert(static_cast<redisReply*>(raw)));
      freeReplyObject(raw);
    }
    return out;
  }

 private:
  redisContext* ctx_ = nullptr;
};

// ---- the client

namespace {
// This thread's pipelined connections, by client.
// Shared: a fiber keeps the one it sent on while a broken one is replaced for later commands.
thread_local std::map<uint64_t, std::shared_ptr<Client::Line>> thread_lines;
}  // namespace

Client::Client(const config::RedisConfig& cfg, logging::Logger log, std::string prefix)
    : address_(ParseUrl(cfg.url)),
      timeout_(std::max<int64_t>(cfg.timeout_ms, 1)),
      prefix_(std::move(prefix)),
      log_(log),
      id_(next_client_id.fetch_add(1)) {}

Client::~Client() = default;

std::string Client::Key(std::string_view space, std::string_view name) const {
  std::string key;
  key.reserve(prefix_.size() + space.size() + 1 + name.size());
  key.append(prefix_).append(space).append(":").append(name);
  return key;
}

bool Client::Down() const {
  const int64_t until = down_until_ms_.load(std::memory_order_relaxed);
  return until != 0 && SteadyMs() < until;
}

std::vector<Reply> Client::RunAll(const std::vector<Command>& commands) {
  if (commands.empty()) return {};
  if (Down()) throw Unavailable("the store did not answer a moment ago");
  base::Fiber* fiber = base::Fiber::Current();
  try {
    std::vector<Reply> replies;
    if (fiber) {
      replies = ThreadLine()->Run(*fiber, commands);
    } else {
      replies = OnBlocking(commands);
    }
    Succeeded();
    return replies;
  } catch (const Unavailable& e) {
    Failed(e.what());
    throw;
  }
}

std::shared_ptr<Client::Line> Client::ThreadLine() {
  const std::shared_ptr<Line>& slot = thread_lines[id_];
  if (slot && !slot->Spent()) return slot;
  auto opened = base::Blocking([&] { return std::make_shared<Line>(address_, timeout_); });
  std::shared_ptr<Line>& again = thread_lines[id_];  // another fiber may have opened one meanwhile
  if (!again || again->Spent()) again = std::move(opened);
  return again;
}

std::vector<Reply> Client::OnBlocking(const std::vector<Command>& commands) {
  std::lock_guard lock(blocking_mutex_);
  try {
    if (!blocking_) blocking_ = std::make_unique<Blocking>(address_, timeout_);
    return blocking_->Run(commands);
  } catch (const Unavailable&) {
    blocking_.reset();  // a fresh connection next time
    throw;
  }
}

void Client::Failed(const std::string& error) {
  const int64_t now = SteadyMs();
  down_until_ms_.store(now + std::chrono::milliseconds(kRetryAfter).count(), std::memory_order_relaxed);
  outage_.store(true, std::memory_order_relaxed);
  int64_t next = next_outage_log_ms_.load(std::memory_order_relaxed);
  if (now >= next && next_outage_log_ms_.compare_exchange_strong(
                         next, now + std::chrono::milliseconds(kOutageLogEvery).count())) {
    log_.Warn()
        .Err(error)
        .Str("redis", address_.host + ":" + std::to_string(address_.port))
        .Msg("the shared store cannot be reached: limits, counters and upload progress are kept in this process "
             "until it answers");
  }
}

void Client::Succeeded() {
  down_until_ms_.store(0, std::memory_order_relaxed);
  if (outage_.load(std::memory_order_relaxed) && outage_.exchange(false)) {
    next_outage_log_ms_.store(0, std::memory_order_relaxed);
    log_.Info()
        .Str("redis", address_.host + ":" + std::to_string(address_.port))
        .Msg("the shared store answers again");
  }
}

}  // namespace redis
