#include "platform/db/database.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "platform/db/pipeline.h"
#include "platform/db/statement_cache.h"

namespace db {

int Result::ColumnIndex(std::string_view name) const {
  // Readers mostly ask for the columns in their order: the search starts after the last one
  // found. Names match exactly, as the statement spelled them.
  const int columns = Columns();
  for (int i = 0; i < columns; ++i) {
    const int col = (next_column_ + i) % columns;
    if (name == PQfname(result_.get(), col)) {
      next_column_ = col + 1;
      return col;
    }
  }
  return -1;
}

int64_t Result::Affected() const {
  const char* n = PQcmdTuples(result_.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

namespace {

std::string TrimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The database's own text for a failed statement, as "SEVERITY: message (SQLSTATE code)".
DbError ErrorOf(PGresult* result, PGconn* conn) {
  if (!result) return DbError(TrimMessage(PQerrorMessage(conn)), "");
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!primary) return DbError(TrimMessage(PQresultErrorMessage(result)), state ? state : "");
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return DbError(text, state ? state : "");
}

}  // namespace

PGconn* OpenConnection(const std::string& conninfo, int64_t statement_timeout_ms, bool pipelined) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok && statement_timeout_ms > 0) {
    PGresult* set = PQexec(conn, StatementTimeout(statement_timeout_ms).c_str());
    ok = PQresultStatus(set) == PGRES_COMMAND_OK;
    PQclear(set);
  }
  ok = ok && (!pipelined || (PQsetnonblocking(conn, 1) == 0 && PQenterPipelineMode(conn)));
  if (!ok) {
    std::string text = TrimMessage(PQerrorMessage(conn));
    PQfinish(conn);
    throw DbError("failed to connect to the database: " + text, "08006");
  }
  // Server notices ("already exists, skipping") are expected and not errors.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

std::string StatementTimeout(int64_t ms) { return "SET statement_timeout = " + std::to_string(ms); }

bool HasInput(PGconn* conn) {
  pollfd p{PQsocket(conn), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

std::vector<const char*> ParamValues(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (p && p->find('\0') != std::string::npos) {
      throw DbError("parameter $" + std::to_string(values.size() + 1) +
                        " holds a NUL character, which a text parameter cannot carry",
                    "22021");
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  return values;
}

namespace {

std::atomic<uint64_t> next_database{1};

// Each database's pipelined connection on this thread. Shared: a fiber keeps the one it sent on
// while a broken one is replaced for later statements.
thread_local std::unordered_map<uint64_t, std::shared_ptr<Pipeline>> thread_pipelines;

}  // namespace

// One server connection and the statements prepared on it.
class Connection {
 public:
  Connection(const std::string& conninfo, int64_t statement_timeout_ms, size_t prepared,
             std::shared_ptr<PreparedFigures> figures)
      : conn_(OpenConnection(conninfo, statement_timeout_ms)),
        statement_timeout_ms_(statement_timeout_ms),
        prepared_(prepared, 's', std::move(figures)) {}
  ~Connection() {
    if (conn_) PQfinish(conn_);
  }
  bool Healthy() const { return conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK; }

  // An idle connection that heard from the server is given up (see HasInput).
  bool Stale() { return !Healthy() || HasInput(conn_); }

  // Whether the last statement left this connection: false when the connection broke before
  // or while sending it, so it cannot have run and may be tried again elsewhere.
  bool Dispatched() const { return dispatched_; }

  PGresult* Run(std::string_view sql, const Params& params) {
    dispatched_ = false;
    prepared_.NextBatch();
    Deallocate();  // what a transaction left behind
    const std::vector<const char*> values = ParamValues(params);
    const std::string* name = nullptr;
    if (PGresult* failed = Prepare(sql, params.size(), name)) return failed;
    if (!PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0))
      return nullptr;
    return Collect();
  }

  // Sends every statement, then a sync, and only then reads: one round trip for all of them.
  // Gives one result per statement, in order: its rows, its error, PGRES_PIPELINE_ABORTED
  // for one skipped after an earlier error, or nullptr when the connection broke first.
  std::vector<PGresult*> RunPipeline(const std::vector<Statement>& statements) {
    dispatched_ = false;
    std::vector<PGresult*> results(statements.size(), nullptr);
    std::vector<std::vector<const char*>> values;
    std::vector<const std::string*> names(statements.size());
    prepared_.NextBatch();
    Deallocate();
    values.reserve(statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
      values.push_back(ParamValues(statements[i].params));
      // Statements seen for the first time are prepared beforehand, each in its own round trip.
      if (PGresult* failed = Prepare(statements[i].sql, statements[i].params.size(), names[i])) {
        results[i] = failed;
        return results;
      }
    }
    if (!PQenterPipelineMode(conn_)) return results;
    for (size_t i = 0; i < statements.size(); ++i) {
      if (!PQsendQueryPrepared(conn_, names[i]->c_str(), static_cast<int>(values[i].size()), values[i].data(),
                               nullptr, nullptr, 0)) {
        broken_ = true;  // what was queued will never be answered
        return results;
      }
    }
    if (!PQpipelineSync(conn_)) {
      broken_ = true;
      return results;
    }
    dispatched_ = true;
    for (size_t i = 0; i < statements.size() && Healthy(); ++i) {
      // A statement's results end with nullptr; the first error is kept, as Collect does.
      while (PGresult* r = PQgetResult(conn_)) {
        if (results[i] && PQresultStatus(results[i]) == PGRES_FATAL_ERROR) {
          PQclear(r);
          continue;
        }
        if (results[i]) PQclear(results[i]);
        results[i] = r;
      }
    }
    LeavePipeline();
    return results;
  }

  // Without the statement timeout: these are schema changes and the backfills of migration,
  // which may take long on a large database.
  PGresult* RunOnce(std::string_view sql, const Params& params) {
    dispatched_ = false;
    const std::vector<const char*> values = ParamValues(params);
    if (statement_timeout_ms_ > 0 && !Plain(StatementTimeout(0))) return nullptr;
    PGresult* result = nullptr;
    if (PQsendQueryParams(conn_, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0))
      result = Collect();
    // In a transaction the statement's failure rolls the lifting back with it; otherwise the
    // connection cannot be trusted with its timeout until this succeeds.
    if (statement_timeout_ms_ > 0 && !Plain(StatementTimeout(statement_timeout_ms_)) &&
        PQtransactionStatus(conn_) != PQTRANS_INERROR)
      broken_ = true;
    return result;
  }

  // Transaction control.
  PGresult* RunPlain(std::string_view sql) { return PQexec(conn_, std::string(sql).c_str()); }
  PGconn* Raw() { return conn_; }

 private:
  // The statement's outcome once it was sent: its last result, or the first error, as
  // PQexec would give it.
  PGresult* Collect() {
    dispatched_ = true;
    PGresult* kept = nullptr;
    while (PGresult* r = PQgetResult(conn_)) {
      if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
        PQclear(r);
        continue;
      }
      if (kept) PQclear(kept);
      kept = r;
    }
    return kept;
  }

  // Whether a statement of our own (transaction control, settings) succeeded.
  bool Plain(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (r) PQclear(r);
    return ok;
  }

  // The name `sql` is prepared under on this connection, preparing it on first use; the failed
  // preparation's result when that fails.
  PGresult* Prepare(std::string_view sql, size_t params, const std::string*& name) {
    const std::string key(sql);
    name = prepared_.Find(key);
    if (name) return nullptr;
    const std::string& fresh = prepared_.Add(key);
    Deallocate();
    PGresult* prep =
        PQprepare(conn_, fresh.c_str(), key.c_str(), static_cast<int>(params), nullptr);
    if (!prep || PQresultStatus(prep) != PGRES_COMMAND_OK) {
      prepared_.Failed(key, std::string(fresh));  // a copy: the entry it names goes
      return prep;                                // the caller reports it
    }
    PQclear(prep);
    name = &fresh;
    return nullptr;
  }

  // Sends DEALLOCATE for the statements the cache gave up. Inside a transaction a failure would
  // abort it, so they wait until the connection is between transactions again.
  void Deallocate() {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    for (std::string& name : prepared_.TakeDoomed()) {
      if (Plain("DEALLOCATE " + name))
        prepared_.Deallocated();
      else
        prepared_.Doom(std::move(name));
    }
  }

  // Reads what is left up to the pipeline's sync and leaves pipeline mode. A connection that
  // cannot leave it cleanly is given up, so it never goes back to the pool half-read.
  void LeavePipeline() {
    for (int reads = 0; Healthy() && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; ++reads) {
      if (PQexitPipelineMode(conn_)) return;
      if (reads == 16) break;
      if (PGresult* r = PQgetResult(conn_)) PQclear(r);
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) broken_ = true;
  }

  PGconn* conn_;
  const int64_t statement_timeout_ms_;
  StatementCache prepared_;
  bool dispatched_ = false;
  bool broken_ = false;  // left in a state no statement may follow; closed when released
};

std::string ToConnInfo(std::string_view dsn) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) return std::string(dsn);
  std::set<std::string> known;
  if (PQconninfoOption* defaults = PQconndefaults()) {
    for (PQconninfoOption* o = defaults; o->keyword; ++o) known.insert(o->keyword);
    PQconninfoFree(defaults);
  }
  std::string out, options;
  size_t i = 0;
  auto skip_spaces = [&] {
    while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t')) ++i;
  };
  while (true) {
    skip_spaces();
    if (i >= dsn.size()) break;
    const size_t eq = dsn.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(dsn.substr(i, eq - i));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    i = eq + 1;
    skip_spaces();
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value += dsn[i++];
      }
      ++i;
    } else {
      while (i < dsn.size() && dsn[i] != ' ' && dsn[i] != '\t') value += dsn[i++];
    }
    auto quote = [](const std::string& v) {
      std::string q = "'";
      for (char c : v) {
        if (c == '\'' || c == '\\') q += '\\';
        q += c;
      }
      return q + "'";
    };
    if (known.count(key)) {
      if (!out.empty()) out += ' ';
      out += key + "=" + quote(value);
    } else {
      if (!options.empty()) options += ' ';
      options += "-c " + key + "=" + value;
    }
  }
  if (!options.empty()) out += " options=" + std::string("'") + options + "'";
  return out;
}

Database::Database(const config::Config& cfg, logging::Logger log, int pool_size)
    : cfg_(cfg),
      log_(log),
      max_(pool_size),
      id_(next_database++),
      prepared_figures_(std::make_shared<PreparedFigures>()) {}

Database::~Database() = default;

bool Database::Connect() {
  const std::string& mode = cfg_.db_postgres.log_mode;
  log_mode_ = mode == "INFO" ? 3 : mode == "WARN" ? 2 : mode == "ERROR" ? 1 : 0;
  conninfo_ = ToConnInfo(cfg_.db_postgres.dsn);
  statement_timeout_ms_ = std::max<int64_t>(cfg_.db_postgres.statement_timeout_ms, 0);
  prepared_per_connection_ =
      static_cast<size_t>(std::max<int64_t>(cfg_.db_postgres.prepared_statements, 1));
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  try {
    Exec("SELECT 1");
    log_.Info().Msg("Connected the database succesfully!");
    return true;
  } catch (const std::exception& e) {
    log_.Error().Err(e.what()).Msg("An unknown error occurred when to connect the database!");
    return false;
  }
}

void Database::Shutdown() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
  }
  available_.notify_all();
  log_.Info().Msg("Shutdown the database succesfully!");
}

Database::Lease Database::Acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return closed_ || !idle_.empty() || open_ < max_; });
  if (closed_) throw DbError("sql: database is closed", "");
  while (!idle_.empty()) {
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    ++in_use_;
    // The check is a system call: made outside the lock the other workers are waiting on.
    lock.unlock();
    if (!conn->Stale()) return Lease(*this, std::move(conn));
    conn.reset();  // replaced by another idle connection or a new one
    lock.lock();
    --in_use_;
    --open_;
    if (closed_) throw DbError("sql: database is closed", "");
  }
  ++open_;
  ++in_use_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(conninfo_, statement_timeout_ms_,
                                                     prepared_per_connection_, prepared_figures_));
  } catch (...) {
    lock.lock();
    --open_;
    --in_use_;
    available_.notify_one();
    throw;
  }
}

void Database::Release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (conn && conn->Healthy() && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  available_.notify_one();
}

Database::Lease::Lease(Database& db, std::unique_ptr<Connection> conn) : db_(&db), conn_(std::move(conn)) {}
Database::Lease::Lease(Lease&& other) noexcept : db_(other.db_), conn_(std::move(other.conn_)) {
  other.db_ = nullptr;
}
Database::Lease::~Lease() {
  if (db_) db_->Release(std::move(conn_));
}

Result Database::Lease::Exec(std::string_view sql, const Params& params) {
  const auto started = std::chrono::steady_clock::now();
  return db_->Outcome(sql, conn_->Run(sql, params), conn_->Raw(), started);
}

Result Database::Lease::ExecOnce(std::string_view sql, const Params& params) {
  const auto started = std::chrono::steady_clock::now();
  return db_->Outcome(sql, conn_->RunOnce(sql, params), conn_->Raw(), started);
}

std::vector<Result> Database::Lease::ExecAll(const std::vector<Statement>& statements) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<PGresult*> raw = conn_->RunPipeline(statements);
  return db_->Outcomes(statements, raw, conn_->Raw(), started);
}

std::vector<Result> Database::Outcomes(const std::vector<Statement>& statements, std::vector<PGresult*>& raw,
                                       PGconn* conn, std::chrono::steady_clock::time_point started) {
  // The failure to report: the statement that failed (those after it were skipped), or, when
  // none did, the first one left without a result because the connection broke.
  auto failed = [](PGresult* r) {
    const ExecStatusType status = PQresultStatus(r);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED;
  };
  size_t culprit = raw.size();
  for (size_t i = 0; i < raw.size() && culprit == raw.size(); ++i)
    if (raw[i] && failed(raw[i])) culprit = i;
  for (size_t i = 0; i < raw.size() && culprit == raw.size(); ++i)
    if (!raw[i]) culprit = i;
  if (culprit < raw.size()) {
    for (size_t i = 0; i < raw.size(); ++i)
      if (i != culprit && raw[i]) PQclear(raw[i]);
    Outcome(statements[culprit].sql, raw[culprit], conn, started);  // throws
  }
  std::vector<Result> results;
  results.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) results.push_back(Outcome(statements[i].sql, raw[i], conn, started));
  return results;
}

Result Database::Outcome(std::string_view sql, PGresult* raw, PGconn* conn,
                         std::chrono::steady_clock::time_point started) {
  statements_.fetch_add(1, std::memory_order_relaxed);
  const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (log_mode_ > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - started).count();
    if (!ok) {
      log_.Error().Uncut("sql", sql).Str("error", ErrorOf(raw, conn).what()).Int("elapsed_us", elapsed).Msg("statement failed");
    } else if (log_mode_ >= 3) {
      log_.Info().Uncut("sql", sql).Int("elapsed_us", elapsed).Msg("statement");
    } else if (log_mode_ >= 2 && elapsed > 200000) {
      log_.Warn().Uncut("sql", sql).Int("elapsed_us", elapsed).Msg("slow statement");
    }
  }
  if (!ok) {
    DbError error = ErrorOf(raw, conn);
    if (raw) PQclear(raw);
    throw error;
  }
  return Result(raw);
}

// A statement that failed because its connection broke before it was sent cannot have run:
// it is sent once more on another connection. One whose outcome is unknown is not repeated.
template <class Run>
Result Database::WithRetry(Run run) {
  for (int attempt = 0;; ++attempt) {
    Lease lease = Acquire();
    try {
      return run(lease);
    } catch (const DbError&) {
      Connection& conn = lease.Conn();
      if (attempt > 0 || conn.Healthy() || conn.Dispatched()) throw;
      log_.Warn().Msg("database connection lost before the statement was sent; trying again");
    }
  }
}

Result Database::Exec(std::string_view sql, const Params& params) {
  if (base::Fiber* fiber = base::Fiber::Current())
    return std::move(OnPipeline(*fiber, {Statement{std::string(sql), params}}).front());
  return WithRetry([&](Lease& lease) { return lease.Exec(sql, params); });
}

// Unprepared statements are rare (schema changes, one-off reads): from a fiber the pool's
// blocking connection runs them on a thread that may wait.
Result Database::ExecOnce(std::string_view sql, const Params& params) {
  return base::Blocking([&] { return WithRetry([&](Lease& lease) { return lease.ExecOnce(sql, params); }); });
}

std::vector<Result> Database::ExecAll(const std::vector<Statement>& statements) {
  if (base::Fiber* fiber = base::Fiber::Current()) return OnPipeline(*fiber, statements);
  std::vector<Result> results;
  base::Blocking([&] {
    WithRetry([&](Lease& lease) {
      results = lease.ExecAll(statements);
      return Result();
    });
  });
  return results;
}

std::shared_ptr<Pipeline> Database::ThreadPipeline() {
  std::shared_ptr<Pipeline>& slot = thread_pipelines[id_];
  if (!slot || !slot->Healthy()) {
    slot.reset();
    // Connecting blocks: done off the event loop.
    auto opened = base::Blocking([&] {
      return std::make_shared<Pipeline>(conninfo_, statement_timeout_ms_, prepared_per_connection_,
                                        prepared_figures_);
    });
    std::shared_ptr<Pipeline>& again = thread_pipelines[id_];  // another fiber may have opened one meanwhile
    if (!again || !again->Healthy()) again = std::move(opened);
    return again;
  }
  return slot;
}

// As WithRetry does for the pool: statements the broken connection never sent are sent once
// more on a new one; those whose outcome is unknown are not repeated.
std::vector<Result> Database::OnPipeline(base::Fiber& fiber, const std::vector<Statement>& statements) {
  for (int attempt = 0;; ++attempt) {
    if (closed_) throw DbError("sql: database is closed", "");
    const std::shared_ptr<Pipeline> pipeline = ThreadPipeline();
    const auto started = std::chrono::steady_clock::now();
    bool sent = false;
    std::vector<PGresult*> raw = pipeline->Run(fiber, statements, sent);
    if (!sent && attempt == 0) {
      log_.Warn().Msg("database connection lost before the statement was sent; trying again");
      continue;
    }
    return Outcomes(statements, raw, pipeline->Raw(), started);
  }
}

Database::Lease Database::BeginTransaction() {
  // BEGIN changes nothing, so one that failed on a broken connection is simply begun again.
  for (int attempt = 0;; ++attempt) {
    Lease lease = Acquire();
    Connection& conn = lease.Conn();
    PGresult* r = conn.RunPlain("BEGIN");
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (ok) {
      PQclear(r);
      return lease;
    }
    DbError error = ErrorOf(r, conn.Raw());
    if (r) PQclear(r);
    if (attempt > 0 || conn.Healthy()) throw error;
    log_.Warn().Msg("database connection lost before the transaction began; trying again");
  }
}

void Database::Finish(Connection& conn, bool commit) {
  PGresult* r = conn.RunPlain(commit ? "COMMIT" : "ROLLBACK");
  const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok && commit) {
    DbError error = ErrorOf(r, conn.Raw());
    if (r) PQclear(r);
    throw error;
  }
  if (r) PQclear(r);
}

PoolStats Database::Stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_,
                   in_use_,
                   max_,
                   statements_.load(),
                   prepared_figures_->held.load(),
                   prepared_figures_->peak.load()};
}

}  // namespace db
