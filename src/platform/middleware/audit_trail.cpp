/*
 * Records requests in the database without making them wait for it. Handle runs the rest of the
 * chain, then Capture builds a redacted row and queues it, or for a streamed reply hands it to a
 * wrapper that queues it on destruction. A single writer thread takes rows out in batches, looks
 * up callers still unknown and inserts each batch with one statement. Prepare replaces the
 * redactor and the resolver without a lock, so it has to run before requests arrive.
 */
#include "platform/middleware/audit_trail.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "platform/api/response.h"
#include "platform/db/query.h"

namespace middleware {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

AuditSettings AuditSettings::From(const config::AuditTrailsConfig& cfg) {
  AuditSettings s;
  if (cfg.queue_size > 0) s.queue_size = static_cast<size_t>(cfg.queue_size);
  if (cfg.batch_size > 0) s.batch_size = static_cast<size_t>(cfg.batch_size);
  if (cfg.flush_interval > 0) s.flush_interval = milliseconds(cfg.flush_interval);
  s.retention_days = std::max<int64_t>(cfg.retention, 0);
  return s;
}

// Held through a shared_ptr by the trail and by each CountedStream, so a stream released after the
// trail is gone can still push; its row is then only counted as dropped. The mutex guards rows,
// writing, stopping and deadline.
struct AuditTrail::Queue {
  Queue(size_t capacity, size_t batch) : capacity(capacity), batch(batch) {}

  // Takes the row, or counts it dropped when the queue is full or stopping.
  void Push(Pending&& row) {
    {
      std::lock_guard lock(mutex);
      if (stopping || rows.size() >= capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      rows.push_back(std::move(row));
      // Wakes the writer only when the size reaches the batch exactly: with 500, the 500th row
      // notifies and the 501st does not. Nothing is stranded, as Loop checks the size before it
      // waits.
      if (rows.size() != batch) return;
    }
    wake.notify_one();
  }

  const size_t capacity;
  const size_t batch;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Pending> rows;
  size_t writing = 0;
  bool stopping = false;
  Clock::time_point deadline;
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> failed{0};
};

// A streamed reply passes through this, so its row records how many bytes went out; the row is
// queued when the server lets go of the stream.
class AuditTrail::CountedStream final : public http::BodyStream {
 public:
  CountedStream(std::unique_ptr<http::BodyStream> inner, std::shared_ptr<Queue> queue, Pending row,
                Clock::time_point started, std::string content_type)
      : inner_(std::move(inner)),
        queue_(std::move(queue)),
        row_(std::move(row)),
        started_(started),
        content_type_(std::move(content_type)) {}

  // Does the push that Capture skips for streams, so the duration runs until the stream is
  // released. The catch keeps an exception from leaving the destructor, which would end the
  // process.
  ~CountedStream() override {
    try {
      row_.row.response_body =
          Redactor::SizeNote(bytes_, content_type_, finished_ ? "streamed" : "streamed, broken off");
      row_.row.duration_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
      queue_->Push(std::move(row_));
    } catch (...) {
      queue_->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  size_t Read(char* buffer, size_t size) override {
    const size_t n = inner_->Read(buffer, size);
    bytes_ += n;
    if (n == 0) finished_ = true;
    return n;
  }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<Queue> queue_;
  Pending row_;
  Clock::time_point started_;
  std::string content_type_;
  size_t bytes_ = 0;
  bool finished_ = false;
};

// A batch of zero is raised to one, because Loop would otherwise take no rows and spin. The thread
// starts in the body, once the members it uses exist.
AuditTrail::AuditTrail(db::Database& db, AuditSettings settings)
    : db_(db),
      settings_(settings),
      queue_(std::make_shared<Queue>(settings.queue_size, std::max<size_t>(settings.batch_size, 1))),
      redactor_(std::make_shared<Redactor>()) {
  writer_ = std::thread([this] { Loop(); });
}

// After an earlier Stop the writer is already joined and this does nothing. Otherwise the deadline
// has passed at once: a batch being written finishes and the rest is dropped.
AuditTrail::~AuditTrail() { Stop(Clock::now()); }

void AuditTrail::Prepare(const std::vector<std::string>& secret_fields, const api::CallerResolver* callers) {
  redactor_ = std::make_shared<Redactor>(secret_fields);
  callers_ = callers;
}

void AuditTrail::Handle(http::Ctx& c) {
  const Clock::time_point started = Clock::now();
  const records::Timestamp at = records::Now();
  std::exception_ptr error;
  try {
    c.Next();
  } catch (...) {
    error = std::current_exception();
  }
  try {
    Capture(c, error, started, at);
  } catch (...) {
    // A row that cannot be made is lost like one the queue has no room for; the request is not.
    queue_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
  if (error) std::rethrow_exception(error);
}

void AuditTrail::Capture(http::Ctx& c, std::exception_ptr error, Clock::time_point started,
                         records::Timestamp at) const {
  const Redactor& redact = *redactor_;
  // A read is kept as who asked for what and when; what it was answered (personal data, often)
  // only as its size. Writes keep their bodies, redacted.
  const bool read = c.Method() == "GET" || c.Method() == "HEAD";
  Pending p;
  AuditTrails& row = p.row;
  row.method = ValidUtf8(c.Method());
  row.path = redact.Target(c.OriginalUrl());
  row.ip = ValidUtf8(c.VisitorAddress());
  row.request_headers = redact.Headers(c.Headers());
  if (!read) row.request_body = redact.RequestBody(c);
  row.created_at = at;
  if (const api::Caller* caller = api::ResolvedCaller(c)) {
    row.user_id = std::to_string(caller->id);
  } else {
    p.authorization = std::string(c.Header("Authorization"));
  }

  http::ResponseData& reply = c.Response();
  if (error) {
    // The reply the global error handler will make of it.
    auto [status, body] = api::ErrorReply(error);
    row.status = status;
    row.response_body = read ? Redactor::SizeNote(body.size(), "application/json")
                             : redact.ResponseBody("application/json", body);
  } else {
    row.status = c.StatusCode();
    if (reply.stream) {
      // The row moves into the wrapper, which pushes it later. Returning here matters, since the
      // push at the end would queue a second, moved-from row.
      reply.stream = std::make_unique<CountedStream>(std::move(reply.stream), queue_, std::move(p), started,
                                                     std::string(c.ResponseHeader("Content-Type")));
      return;
    }
    row.response_body =
        read ? Redactor::SizeNote(reply.body.size(), c.ResponseHeader("Content-Type"))
             : redact.ResponseBody(c.ResponseHeader("Content-Type"), reply.body);
  }
  row.duration_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  queue_->Push(std::move(p));
}

// The first call fixes the deadline and later ones cannot change it. The lock is released before
// the join because the writer needs the mutex to finish.
void AuditTrail::Stop(Clock::time_point deadline) {
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->stopping) {
      queue_->stopping = true;
      queue_->deadline = deadline;
    }
  }
  queue_->wake.notify_all();
  if (writer_.joinable()) writer_.join();
}

void AuditTrail::Loop() {
  Queue& q = *queue_;
  std::unique_lock lock(q.mutex);
  while (true) {
    // Waits only when less than a batch is queued. With a batch of 500 and 1200 rows, two writes
    // follow back to back and the last 200 wait for more rows or the flush interval.
    if (!q.stopping && q.rows.size() < q.batch) {
      q.wake.wait_for(lock, settings_.flush_interval,
                      [&] { return q.stopping || q.rows.size() >= q.batch; });
    }
    if (q.rows.empty()) {
      if (q.stopping) break;
      continue;
    }
    milliseconds timeout = kWriteTimeout;
    if (q.stopping) {
      // Measured again before each batch; a fraction of a millisecond rounds down to zero, which
      // drops the rest. With 800 ms left the write gets 800 ms instead of 3 seconds.
      const auto left = std::chrono::duration_cast<milliseconds>(q.deadline - Clock::now());
      if (left <= milliseconds(0)) {
        q.dropped.fetch_add(q.rows.size(), std::memory_order_relaxed);
        q.rows.clear();
        break;
      }
      timeout = std::min(timeout, left);
    }
    const size_t n = std::min(q.rows.size(), q.batch);
    std::vector<Pending> batch;
    batch.reserve(n);
    // Moves the batch out so the write runs unlocked and Push does not wait for the database.
    // Setting writing under the same lock keeps Read from missing these rows.
    std::move(q.rows.begin(), q.rows.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
    q.rows.erase(q.rows.begin(), q.rows.begin() + static_cast<std::ptrdiff_t>(n));
    q.writing = n;
    lock.unlock();
    Write(batch, timeout);
    lock.lock();
    q.writing = 0;
  }
}

void AuditTrail::ResolveCallers(std::vector<Pending>& rows) const {
  if (!callers_) return;
  // One check per distinct token in the batch.
  std::unordered_map<std::string, std::optional<std::string>> known;
  for (Pending& p : rows) {
    if (p.row.user_id || p.authorization.empty()) continue;
    // A failed lookup is remembered as well: the entry is made empty before resolving, so 40 rows
    // with one bad token cost one check and stay without a user.
    auto [it, fresh] = known.try_emplace(p.authorization);
    if (fresh) {
      try {
        if (const std::optional<api::Caller> caller = callers_->Resolve(p.authorization))
          it->second = std::to_string(caller->id);
      } catch (const std::exception&) {
        // Unresolved: the row keeps no user.
      }
    }
    p.row.user_id = it->second;
  }
}

namespace {

// Appends one element of a PostgreSQL array literal: NULL, or the text quoted with its quotes and
// backslashes escaped.
void AppendElement(std::string& array, const db::Param& value) {
  array += array.size() > 1 ? "," : "";
  if (!value) {
    array += "NULL";
    return;
  }
  array += '"';
  std::string_view rest = *value;
  // Copies up to the next quote or backslash, adds a backslash, then that character: a"b becomes
  // "a\"b". Quoting also keeps the text NULL apart from a null value.
  for (size_t at; (at = rest.find_first_of("\"\\")) != std::string_view::npos; rest.remove_prefix(at + 1)) {
    array.append(rest.substr(0, at));
    array += '\\';
    array += rest[at];
  }
  array.append(rest);
  array += '"';
}

}  // namespace

void AuditTrail::Write(std::vector<Pending>& rows, milliseconds timeout) {
  ResolveCallers(rows);
  // One statement whatever the batch's size: each column travels as one bound array parameter,
  // and unnest turns the arrays back into rows. Every column but the generated id.
  static const std::string sql = [] {
    std::string columns, arrays;
    size_t n = 0;
    AuditTrails row;
    // Numbers the placeholders in the order Columns visits the fields, skipping generated ones.
    // The loop over the rows skips the same ones, so the k-th array meets its own column.
    auto collect = [&](std::string_view name, auto&, const db::Col& col) {
      if (col.auto_increment) return;
      if (n++ > 0) columns += ", ", arrays += ", ";
      columns += db::Quote(name);
      arrays += "$" + std::to_string(n) + "::" + std::string(col.type) + "[]";
    };
    row.Columns(collect);
    return "INSERT INTO " + db::Quote(AuditTrails::kTable) + " (" + columns + ") SELECT * FROM unnest(" + arrays + ")";
  }();
  std::vector<std::string> arrays;
  for (Pending& p : rows) {
    size_t k = 0;
    auto collect = [&](std::string_view, auto& value, const db::Col& col) {
      if (col.auto_increment) return;
      // The first row opens one array per column and later rows append to it. Nulls are written
      // too, since the arrays need equal length for unnest to line the rows up.
      if (arrays.size() <= k) arrays.emplace_back("{");
      AppendElement(arrays[k++], db::ToParam(value));
    };
    p.row.Columns(collect);
  }
  db::Params params;
  params.reserve(arrays.size());
  for (std::string& array : arrays) params.emplace_back(std::move(array += '}'));
  try {
    // Passing true to set_config limits both settings to this transaction, so the insert must run
    // in the same one. The timeout is kept at 1 or more because PostgreSQL reads 0 as no limit.
    db_.Transaction([&](db::Executor& tx) {
      // Bounded, so a stop never waits long on a write; and not waiting for the commit to
      // reach the disk, which a trail of requests can spare.
      tx.Exec("SELECT set_config('statement_timeout', $1, true), set_config('synchronous_commit', 'off', true)",
              db::MakeParams(std::to_string(std::max<int64_t>(timeout.count(), 1))));
      tx.Exec(sql, params);
    });
    queue_->recorded.fetch_add(rows.size(), std::memory_order_relaxed);
  } catch (const std::exception& e) {
    // The insert is all or nothing, so the whole batch counts as failed. It is not retried.
    queue_->failed.fetch_add(rows.size(), std::memory_order_relaxed);
    db_.Log().Error().Err(e.what()).Int("rows", static_cast<int64_t>(rows.size()))
        .Msg("audit trail rows could not be written");
  }
}

int64_t AuditTrail::RemoveExpired(const std::function<bool()>& keep_going) {
  if (settings_.retention_days <= 0) return 0;
  int64_t removed = 0;
  while (!keep_going || keep_going()) {
    // PostgreSQL's DELETE takes no LIMIT, hence the subquery. For 2500 expired rows the statements
    // remove 1000, 1000 and 500, and the short count ends the loop; exactly 2000 needs a third
    // that removes none.
    const int64_t n =
        db_.Exec("DELETE FROM audit_trails WHERE id IN (SELECT id FROM audit_trails WHERE created_at < "
                 "now() - make_interval(days => $1) LIMIT $2)",
                 db::MakeParams(settings_.retention_days, kRetentionBatch))
            .Affected();
    removed += n;
    if (n < kRetentionBatch) break;
  }
  if (removed > 0) db_.Log().Info().Int("rows", removed).Msg("expired audit trail rows removed");
  return removed;
}

AuditTrail::Counters AuditTrail::Read() const {
  Counters c;
  c.recorded = queue_->recorded.load(std::memory_order_relaxed);
  c.dropped = queue_->dropped.load(std::memory_order_relaxed);
  c.failed = queue_->failed.load(std::memory_order_relaxed);
  std::lock_guard lock(queue_->mutex);
  c.queued = queue_->rows.size() + queue_->writing;
  return c;
}

}  // namespace middleware
