#include "platform/http/server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/client_address.h"
#include "platform/http/fibers.h"
#include "platform/http/framing.h"
#include "platform/http/request_body.h"
#include "platform/http/transfers.h"
#include "platform/http/worker_pool.h"
#include "platform/log/crash.h"
#include "platform/log/logger.h"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// What a request's fiber is called in logs: its method and target, in a debug build only.
std::string Label(const RequestData& data) {
#ifdef NDEBUG
  (void)data;
  return {};
#else
  return std::string(data.method).append(" ").append(data.target);
#endif
}

// Runs `work` on a new fiber on the calling coroutine's loop and resumes the coroutine with the
// result, or with the exception `work` threw. Blocking work inside goes to `blocking`, peer
// transfers to the loop's `transfers`. A fiber that serves `request` is described by it, so a
// fatal signal on it names the request.
template <class R, class F>
net::awaitable<R> OnFiber(WorkerPool& blocking, base::TransferLoop& transfers, std::atomic<int>& live,
                          const RequestData* request, F work) {
  return net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, R)>(
      [&blocking, &transfers, &live, request](auto handler, F work) {
        const auto executor = net::get_associated_executor(handler);
        // The fiber's result travels by pointer: the completion would copy it, and a reply may
        // only be moved. The completion runs on the same loop, where the handler belongs.
        net::spawn(
            executor, std::allocator_arg, FiberStacks{},
            [&blocking, &transfers, &live, request, work = std::move(work)](net::yield_context yield) mutable {
              ++live;
              LoopFiber fiber(std::move(yield), blocking, transfers, request ? Label(*request) : std::string());
              if (request) fiber.Describe(request->method, request->target, request->request_id);
              auto result = std::make_shared<R>(fiber.Run(work));
              FiberStacks::MeasureThisFiber();
              --live;  // not counted down when the fiber is destroyed unfinished
              return result;
            },
            [handler = std::move(handler)](std::exception_ptr error, std::shared_ptr<R> result) mutable {
              std::move(handler)(error, result ? std::move(*result) : R{});
            });
      },
      net::use_awaitable, std::move(work));
}

using Clock = std::chrono::steady_clock;

// What one read of a request body asks of the socket.
constexpr size_t kBodyRead = 64 * 1024;

// A request body as Beast reads it: handed on to an IncomingBody as the bytes are parsed, so the
// body is never gathered by the parser.
struct IncomingBodyType {
  using value_type = IncomingBody*;  // set before the body is read

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        body_->Feed(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = bhttp::request_parser<IncomingBodyType>;

struct Connection {
  Connection(tcp::socket socket, size_t loop) : socket(std::move(socket)), loop(loop) {}
  tcp::socket socket;
  const size_t loop;  // the index of the loop it runs on
  // When the read or write under way must be done by: past it the loop's sweep closes the
  // socket. None while the connection waits on its own server-side work.
  Clock::time_point deadline = Clock::time_point::max();
  std::string remote_ip;
  bool busy = false;  // touched only on the connection's loop
  bool over_limit = false;  // its address held too many connections when it was accepted
};

// What each client address holds at once: open connections and body bytes of requests being
// read or handled, bounded by the server's options.
class ClientLoads {
 public:
  ClientLoads(size_t max_connections, size_t max_body_bytes)
      : max_connections_(max_connections), max_body_bytes_(max_body_bytes) {}

  // Counts a new connection of `ip`; false (nothing counted) when the address is at its bound.
  bool Connect(const std::string& ip) {
    std::lock_guard lock(mutex_);
    Load& load = loads_[ip];
    if (max_connections_ && load.connections >= max_connections_) {
      if (load.connections == 0 && load.body_bytes == 0) loads_.erase(ip);
      return false;
    }
    ++load.connections;
    return true;
  }
  void Disconnect(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = loads_.find(ip);
    if (it == loads_.end()) return;
    --it->second.connections;
    Drop(it);
  }
  // Takes `bytes` more of the address's body allowance; false (nothing taken) past the bound.
  bool Reserve(const std::string& ip, size_t bytes) {
    std::lock_guard lock(mutex_);
    Load& load = loads_[ip];
    if (max_body_bytes_ && load.body_bytes + bytes > max_body_bytes_) return false;
    load.body_bytes += bytes;
    return true;
  }
  void Release(const std::string& ip, size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    auto it = loads_.find(ip);
    if (it == loads_.end()) return;
    it->second.body_bytes -= std::min(bytes, it->second.body_bytes);
    Drop(it);
  }

 private:
  struct Load {
    size_t connections = 0;
    size_t body_bytes = 0;
  };
  void Drop(std::unordered_map<std::string, Load>::iterator it) {
    if (it->second.connections == 0 && it->second.body_bytes == 0) loads_.erase(it);
  }
  const size_t max_connections_;
  const size_t max_body_bytes_;
  std::mutex mutex_;
  std::unordered_map<std::string, Load> loads_;
};

// One request counted among those its loop is handling, while its handler runs.
class Handling {
 public:
  Handling(size_t& count, size_t limit) : count_(count), limit_(limit) {}
  ~Handling() { End(); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;
  // Counts the request; false (not counted) when the loop handles as many as it may.
  bool Begin() {
    if (count_ >= limit_) return false;
    ++count_, counted_ = true;
    return true;
  }
  void End() {
    if (counted_) --count_, counted_ = false;
  }

 private:
  size_t& count_;
  const size_t limit_;
  bool counted_ = false;
};

// The body bytes one request holds of its address's allowance, given back when it ends.
class BodyReservation {
 public:
  BodyReservation(ClientLoads& loads, const std::string& ip) : loads_(loads), ip_(ip) {}
  ~BodyReservation() { loads_.Release(ip_, bytes_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  // Holds `total` bytes in all; false when the address's allowance does not stretch that far.
  bool GrowTo(size_t total) {
    if (total <= bytes_) return true;
    if (!loads_.Reserve(ip_, total - bytes_)) return false;
    bytes_ = total;
    return true;
  }

 private:
  ClientLoads& loads_;
  const std::string& ip_;
  size_t bytes_ = 0;
};

// The Content-Type of a request's head; empty when it has none.
std::string_view ContentType(const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  for (const auto& [name, value] : headers)
    if (IEquals(name, "Content-Type")) return value;
  return {};
}

// A body that could not be spooled (a full disk, a staging directory gone): the reply says no
// more than that, the log says why.
HttpError SpoolFailure(const std::system_error& e) {
  logging::Default().Error().Err(e.what()).Msg("a request body could not be spooled");
  return HttpError(500, "Internal Server Error");
}

}  // namespace

// One event loop and what belongs to it, each touched only on the loop's own thread.
struct Loop {
  net::io_context io{1};
  // Requests being handled; past the queue limit a new one is answered 503 instead of making
  // every client of the loop wait longer.
  size_t handling = 0;
  // Its open connections, swept once a second for those past their deadline: one timer for
  // all of them, rather than one armed and re-armed by every read and write.
  std::unordered_set<Connection*> connections;
  net::steady_timer sweep{io};
  // Its peer transfers; gone before the loop is.
  std::unique_ptr<base::TransferLoop> transfers = NewLoopTransfers(io);
};

struct Server::Impl {
  // A fiber still suspended when its loop is destroyed would be unwound by an exception that
  // handlers' catch-all blocks are free to swallow, which a fiber must never do. A server that
  // stopped with fibers unfinished (a graceful stop that timed out, at the end of the process)
  // leaves its loops, and the fibers on them, as they are.
  ~Impl() {
    if (live_fibers == 0) return;
    static auto* kept = new std::vector<std::unique_ptr<Loop>>;
    for (auto& loop : loops) kept->push_back(std::move(loop));
  }

  Impl(ServerOptions o, const Router& r)
      : options(std::move(o)),
        router(r),
        clients(options.client_connections, options.client_body_bytes),
        proxies(options.trusted_proxies),
        loops(MakeLoops(options.io_threads)),
        workers(options.worker_threads),
        acceptor(loops.front()->io) {}

  // One event loop per I/O thread: a connection stays on the loop (and so the thread) that
  // accepted it, so its work never crosses threads and needs no strand.
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int count) {
    std::vector<std::unique_ptr<Loop>> out;
    for (int i = 0; i < std::max(1, count); ++i) out.push_back(std::make_unique<Loop>());
    return out;
  }

  ServerOptions options;
  const Router& router;
  // Before the io_context: sessions still suspended when it is destroyed give back what they
  // hold of their address's allowance and of their loop's count.
  ClientLoads clients;
  const TrustedProxies proxies;
  std::vector<std::unique_ptr<Loop>> loops;
  // Keeps each loop running while it has no connection yet.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  size_t next_loop = 0;  // touched only by the accept loop
  // Runs what may block (transactions, files) while the loops go on.
  WorkerPool workers;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<bool> available{true};  // false while the application is not ready to serve
  std::atomic<int> live_fibers{0};
  uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable drained;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;

  net::awaitable<void> AcceptLoop();
  net::awaitable<void> Session(std::shared_ptr<Connection> conn);
  net::awaitable<bool> Write(Connection& conn, bool head, unsigned version, ResponseData& res,
                             bool keep_alive);
  net::awaitable<void> Linger(Connection& conn);
  net::awaitable<std::tuple<beast::error_code, size_t>> ReadHead(Connection& conn, beast::flat_buffer& buffer,
                                                                RequestParser& parser);
  net::awaitable<std::optional<HttpError>> ReadBody(Connection& conn, beast::flat_buffer& buffer, RequestParser& parser,
                                                    IncomingBody& incoming, BodyReservation& reservation,
                                                    beast::error_code& ec);
  // Runs `work` on a fiber of the connection's loop.
  template <class R, class F>
  net::awaitable<R> OnFiber(Connection& conn, const RequestData* request, F work) {
    // The client is not waited on meanwhile: a slow handler is not the client's delay.
    const Clock::time_point deadline = std::exchange(conn.deadline, Clock::time_point::max());
    R result = co_await http::OnFiber<R>(workers, *loops[conn.loop]->transfers, live_fibers, request,
                                         std::move(work));
    conn.deadline = deadline;
    co_return result;
  }
  // The read or write that follows must be done within `timeout` (0: no bound).
  static void Expires(Connection& conn, std::chrono::seconds timeout) {
    conn.deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  }
  // Closes the connections of `loop` past their deadline, once a second from now on.
  void Sweep(Loop& loop) {
    loop.sweep.expires_after(std::chrono::seconds(1));
    loop.sweep.async_wait([this, &loop](boost::system::error_code ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      for (Connection* conn : loop.connections) {
        if (conn->deadline > now) continue;
        beast::error_code ignored;
        conn->socket.close(ignored);  // what waits on it ends with an error
      }
      Sweep(loop);
    });
  }
  void Forget(Connection* conn) {
    std::lock_guard lock(mutex);
    connections.erase(conn);
    drained.notify_all();
  }
};

net::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    // New connections go to the loops in turn.
    const size_t loop = next_loop++ % loops.size();
    auto [ec, socket] = co_await acceptor.async_accept(loops[loop]->io, kTuple);
    if (ec) {
      if (stopping || ec == net::error::operation_aborted) co_return;
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), loop);
    auto remote = conn->socket.remote_endpoint(ignored);
    conn->remote_ip = remote.address().to_string();
    conn->over_limit = !clients.Connect(conn->remote_ip);
    {
      std::lock_guard lock(mutex);
      connections.emplace(conn.get(), conn);
    }
    net::co_spawn(conn->socket.get_executor(), Session(conn), [this, conn](std::exception_ptr) {
      loops[conn->loop]->connections.erase(conn.get());
      if (!conn->over_limit) clients.Disconnect(conn->remote_ip);
      Forget(conn.get());
    });
  }
}

net::awaitable<void> Server::Impl::Session(std::shared_ptr<Connection> conn) {
  loops[conn->loop]->connections.insert(conn.get());  // taken out when the session ends
  beast::flat_buffer buffer(options.ReadBufferLimit());
  if (conn->over_limit) {
    // Its address holds as many connections as it may: answered at once, never read.
    RequestData data;
    data.remote_ip = conn->remote_ip;
    data.request_id = NewRequestId();
    data.method = "GET";
    data.target = "/";
    ResponseData res = router.Refuse(data, HttpError(503, "Service Unavailable: too many connections from this address"));
    res.headers.emplace_back("Retry-After", "1");
    if (co_await Write(*conn, false, 11, res, false)) co_await Linger(*conn);
    beast::error_code ignored;
    conn->socket.close(ignored);
    co_return;
  }
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    Expires(*conn, options.idle_timeout);

    // Once its header is in, a request counts as begun: a graceful stop waits for its body and
    // its reply instead of cancelling the read.
    auto [ec, bytes] = co_await ReadHead(*conn, buffer, parser);
    conn->busy = true;
    BodyReservation body(clients, conn->remote_ip);
    Handling handled(loops[conn->loop]->handling, options.queue_limit);
    std::optional<IncomingBody> incoming;  // once a body comes
    RequestData data;
    data.remote_ip = conn->remote_ip;
    data.request_id = NewRequestId();
    // A refusal before routing: answered through the router's error handler, then the
    // connection is closed, since what follows on it cannot be trusted to start a request.
    auto refuse = [&](const HttpError& error) -> net::awaitable<void> {
      parser.get().body() = nullptr;
      incoming.reset();  // what the body had sent goes now, not after the lingering
      data.method = parser.is_header_done() ? parser.get().method_string() : "GET";
      data.target = parser.is_header_done() ? parser.get().target() : "/";
      ResponseData res = router.Refuse(data, error);
      if (error.status() == 503) res.headers.emplace_back("Retry-After", "1");
      if (co_await Write(*conn, false, 11, res, false)) co_await Linger(*conn);
    };
    if (!ec) {
      auto& head = parser.get();
      data.headers.reserve(16);
      for (const auto& field : head) data.headers.emplace_back(field.name_string(), field.value());
      if (auto refusal = CheckFraming(head.version(), data.headers)) {
        co_await refuse(*refusal);
        break;
      }
      data.method = head.method_string();
      data.target = OriginForm(head.target());
      if (!available.load(std::memory_order_relaxed)) {
        co_await refuse(HttpError(503, "Service Unavailable"));  // with Retry-After
        break;
      }
      if (!proxies.empty()) {
        std::string_view forwarded_for, forwarded;
        for (const auto& [name, value] : data.headers) {
          if (IEquals(name, "X-Forwarded-For")) forwarded_for = value;
          else if (IEquals(name, "Forwarded")) forwarded = value;
        }
        data.remote_ip = proxies.ClientOf(conn->remote_ip, forwarded_for, forwarded);
        data.client_from_proxies = true;
      }
      if (!parser.is_done()) {
        // A body is coming: who may send it is known from the head, so a caller the route
        // refuses is answered before a byte of it is read, and the connection closed.
        if (!handled.Begin()) {
          co_await refuse(HttpError(503, "Service Unavailable"));
          break;
        }
        std::optional<ResponseData> refusal =
            co_await OnFiber<std::optional<ResponseData>>(*conn, &data, [&] { return router.Admit(data); });
        handled.End();
        if (refusal) {
          if (co_await Write(*conn, head.method() == bhttp::verb::head, head.version(), *refusal, false))
            co_await Linger(*conn);
          break;
        }
        // The body counts against its address's allowance as it arrives (a declared length at
        // once), so one address cannot make the server hold more than that in bodies. A client
        // that waits for 100 Continue hears the refusal instead, before it sends a byte.
        if (!body.GrowTo(parser.content_length().value_or(0))) {
          co_await refuse(HttpError(503, "Service Unavailable: too many request bytes from this address"));
          break;
        }
        if (head.version() >= 11 && ExpectsContinue(data.headers)) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          Expires(*conn, options.write_timeout);
          std::tie(ec, bytes) = co_await net::async_write(conn->socket, net::buffer(kContinue), kTuple);
          if (ec) break;
          Expires(*conn, options.idle_timeout);
        }
        incoming.emplace(ContentType(data.headers));
        parser.get().body() = &*incoming;
        if (std::optional<HttpError> untaken = co_await ReadBody(*conn, buffer, parser, *incoming, body, ec)) {
          co_await refuse(*untaken);
          break;
        }
      }
    }
    if (ec) {
      std::optional<HttpError> refusal;
      if (ec == bhttp::error::body_limit) {
        refusal.emplace(413, "Request Entity Too Large");
      } else if (ec == bhttp::error::header_limit) {
        refusal.emplace(431, "Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        refusal.emplace(400, "Bad Request");
      }
      if (refusal) co_await refuse(*refusal);
      break;
    }
    auto& req = parser.get();

    if (!handled.Begin()) {
      co_await refuse(HttpError(503, "Service Unavailable"));
      break;
    }
    std::optional<ResponseData> res = co_await OnFiber<ResponseData>(*conn, &data, [&] {
      if (incoming) {
        // The last of the body reaches its spool, and the form its files.
        try {
          incoming->Finish();
        } catch (const std::system_error& e) {
          return router.Refuse(data, SpoolFailure(e));
        }
        incoming->Describe(data);
      }
      return router.Dispatch(data);
    });
    handled.End();

    const bool keep_alive = req.keep_alive() && !stopping;
    const bool ok =
        co_await Write(*conn, req.method() == bhttp::verb::head, req.version(), *res, keep_alive);
    conn->busy = false;
    if (!ok || !keep_alive || stopping) break;
  }
  beast::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

// Reads a request's head. The parser checks its header limit only against the bytes it has not
// parsed yet, and it takes whole header lines as they come: a head of many lines (or one sent a
// few bytes at a time) would never reach it. So the head's bytes are counted here, all of them.
net::awaitable<std::tuple<beast::error_code, size_t>> Server::Impl::ReadHead(Connection& conn,
                                                                           beast::flat_buffer& buffer,
                                                                           RequestParser& parser) {
  size_t head = 0;
  while (!parser.is_header_done()) {
    auto [ec, parsed] = co_await bhttp::async_read_some(conn.socket, buffer, parser, kTuple);
    head += parsed;
    if (ec) co_return std::tuple{ec, head};
    if (head > options.header_limit) co_return std::tuple{beast::error_code(bhttp::error::header_limit), head};
  }
  co_return std::tuple{beast::error_code{}, head};
}

// Reads the body whose head `parser` holds into `incoming`, counting it against its address's
// allowance and writing its spool as it grows. Gives the refusal to answer when the body cannot
// be taken (past the allowance, a spool that cannot be written); a read error is left in `ec`
// (the body limit among them, passed as soon as the bytes pass it).
net::awaitable<std::optional<HttpError>> Server::Impl::ReadBody(Connection& conn, beast::flat_buffer& buffer,
                                                                RequestParser& parser, IncomingBody& incoming,
                                                                BodyReservation& reservation, beast::error_code& ec) {
  // A read asks for what room the buffer has beyond its bytes (never less than 512). A body
  // larger than that room gets room for large reads while it comes, given back once it is read;
  // a small one (most JSON bodies) is read as it is, with no allocation for it.
  const uint64_t coming = parser.content_length().value_or(kBodyRead);
  const bool grow = buffer.capacity() - buffer.size() < std::min<uint64_t>(coming, kBodyRead);
  if (grow) buffer.reserve(std::min(buffer.size() + kBodyRead, buffer.max_size()));
  struct GiveBack {
    beast::flat_buffer& buffer;
    bool grown;
    ~GiveBack() {
      if (grown) buffer.shrink_to_fit();
    }
  } give_back{buffer, grow};
  while (!parser.is_done()) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(conn.socket, buffer, parser, kTuple);
    if (ec) co_return std::nullopt;
    if (!reservation.GrowTo(incoming.Size()))
      co_return HttpError(503, "Service Unavailable: too many request bytes from this address");
    if (incoming.Waiting() < IncomingBody::kSpoolBatch) continue;
    try {
      // A write to the disk may wait: it runs where that harms no one.
      co_await OnFiber<bool>(conn, nullptr, [&] {
        incoming.Flush();
        return true;
      });
    } catch (const std::system_error& e) {
      co_return SpoolFailure(e);
    }
  }
  co_return std::nullopt;
}

// Closing a socket with unread bytes makes the kernel reset the connection, and the client may
// lose the reply it has not read yet. After a refusal the sending side is shut and what the
// client still sends is read and dropped, for a bounded time and amount, before the close. The
// amount is a whole body the server would have taken: a proxy that streams the body on (and
// reads the reply only once it has sent it) must be able to finish, or it answers its own 502.
net::awaitable<void> Server::Impl::Linger(Connection& conn) {
  beast::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  Expires(conn, std::chrono::seconds(2));
  std::array<char, 16 * 1024> scratch;
  const size_t limit = std::max<size_t>(1024 * 1024, options.body_limit + options.header_limit);
  size_t drained = 0;
  while (drained < limit) {
    auto [read_ec, n] = co_await conn.socket.async_read_some(net::buffer(scratch), kTuple);
    if (read_ec) break;
    drained += n;
  }
}

net::awaitable<bool> Server::Impl::Write(Connection& conn, bool head, unsigned version,
                                         ResponseData& res, bool keep_alive) {
  // Each write must be taken by the client within the write timeout; otherwise the loop's sweep
  // closes the socket and the write fails.
  Expires(conn, options.write_timeout);
  auto fill = [&](auto& message) {
    message.set(bhttp::field::server, options.name);
    message.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    for (auto& [name, value] : res.headers) message.insert(name, value);
    message.keep_alive(keep_alive);
  };
  const auto status = static_cast<bhttp::status>(res.status);

  if (!res.stream) {
    if (head) {
      bhttp::response<bhttp::empty_body> message{status, version};
      fill(message);
      message.content_length(res.body.size());
      auto [ec, n] = co_await bhttp::async_write(conn.socket, message, kTuple);
      co_return !ec;
    }
    bhttp::response<bhttp::string_body> message{status, version, std::move(res.body)};
    fill(message);
    message.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(conn.socket, message, kTuple);
    co_return !ec;
  }

  // A streamed body: pieces are produced on fibers of the connection's loop and written as they
  // come, in chunks unless the length is known.
  const std::optional<uint64_t> length = res.stream_length;
  bhttp::response<bhttp::empty_body> message{status, version};
  fill(message);
  if (length) message.content_length(*length);
  else message.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{message};
  {
    auto [ec, n] = co_await bhttp::async_write_header(conn.socket, serializer, kTuple);
    if (ec) co_return false;
  }
  if (head) co_return true;
  std::vector<char> piece(64 * 1024);
  uint64_t sent = 0;
  for (;;) {
    // Past an announced length one more read must find the end: a stream that gives more or
    // less than it promised ends the connection, so the client sees the reply cut short.
    size_t want = piece.size();
    if (length) want = sent < *length ? static_cast<size_t>(std::min<uint64_t>(want, *length - sent)) : 1;
    size_t n = 0;
    try {
      n = co_await OnFiber<size_t>(conn, nullptr, [&] { return res.stream->Read(piece.data(), want); });
    } catch (...) {
      co_return false;
    }
    if (n == 0) break;
    if (length && sent == *length) co_return false;
    sent += n;
    Expires(conn, options.write_timeout);
    const auto bytes = net::buffer(piece.data(), n);
    auto [ec, written] = length ? co_await net::async_write(conn.socket, bytes, kTuple)
                                : co_await net::async_write(conn.socket, bhttp::make_chunk(bytes), kTuple);
    if (ec) co_return false;
  }
  if (length) co_return sent == *length;
  Expires(conn, options.write_timeout);
  auto [ec, written] = co_await net::async_write(conn.socket, bhttp::make_chunk_last(), kTuple);
  co_return !ec;
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() {
  if (!impl_->threads.empty()) Shutdown(std::chrono::milliseconds(0));
}

void Server::Start(const std::string& address) {
  std::string host, port_text;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("listen tcp4: address " + address + ": missing port in address");
  host = address.substr(0, colon);
  port_text = address.substr(colon + 1);
  if (host.empty()) host = "0.0.0.0";

  beast::error_code ec;
  tcp::resolver resolver(impl_->loops.front()->io);
  auto results = resolver.resolve(tcp::v4(), host, port_text, ec);
  if (ec || results.empty())
    throw std::runtime_error("listen tcp4: lookup " + address + ": " + ec.message());
  const tcp::endpoint endpoint = *results.begin();

  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && impl_->options.reuse_port) {
    const int one = 1;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = beast::error_code(errno, boost::system::system_category());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    throw std::runtime_error("listen tcp4 " + address + ": bind: " + ec.message());
  }
  impl_->port = acceptor.local_endpoint().port();
  net::co_spawn(impl_->loops.front()->io, impl_->AcceptLoop(), net::detached);
  for (auto& loop : impl_->loops) {
    impl_->Sweep(*loop);
    impl_->keep_running.push_back(net::make_work_guard(loop->io));
    impl_->threads.emplace_back([loop = loop.get()] {
      logging::UseSignalStackOnThisThread();  // a fault on an exhausted fiber stack is still reported
      loop->io.run();
    });
  }
}

bool Server::Shutdown(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return true;
  // Stop accepting first, on the I/O threads that own the acceptor.
  std::promise<void> closed;
  net::post(s.loops.front()->io, [&s, &closed] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(1));
  // Close idle keep-alive connections; busy ones close after their reply.
  auto close_idle = [&s] {
    std::lock_guard lock(s.mutex);
    for (auto& [raw, conn] : s.connections) {
      net::post(conn->socket.get_executor(), [conn] {
        // The session may have closed the socket since: nothing to cancel then.
        beast::error_code ignored;
        if (!conn->busy) conn->socket.cancel(ignored);
      });
    }
  };
  close_idle();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool drained;
  {
    std::unique_lock lock(s.mutex);
    while (!s.connections.empty() && std::chrono::steady_clock::now() < deadline) {
      s.drained.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      close_idle();  // a connection may have finished its request since the last pass
      lock.lock();
    }
    drained = s.connections.empty();
  }
  s.keep_running.clear();
  for (auto& loop : s.loops) loop->io.stop();
  for (auto& t : s.threads) t.join();
  beast::error_code ignored;
  s.acceptor.close(ignored);
  s.threads.clear();
  s.workers.Join();
  return drained;
}

void Server::SetAvailable(bool available) { impl_->available.store(available, std::memory_order_relaxed); }

uint16_t Server::Port() const { return impl_->port; }
const ServerOptions& Server::Options() const { return impl_->options; }
WorkerPool::Stats Server::Workers() const { return impl_->workers.Snapshot(); }

}  // namespace http
