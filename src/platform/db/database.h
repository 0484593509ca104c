// The database holder: a pool of libpq connections with prepared statements kept per
// connection, shared by every repository.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/fiber.h"
#include "platform/config/config.h"
#include "platform/db/values.h"
#include "platform/log/logger.h"

namespace db {

// A missing row ("record not found").
using NotFound = base::NotFound;

// An error reported by the database or its driver, carrying its own text and SQLSTATE; never
// shown to a client. A statement cancelled (57014: the statement timeout) has timed out.
class DbError : public base::PeerFailure {
 public:
  DbError(const std::string& text, std::string sqlstate)
      : base::PeerFailure(text, /*internal=*/true, /*timed_out=*/sqlstate == "57014"),
        sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// The rows of one statement.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result, &PQclear) {}
  int Rows() const { return result_ ? PQntuples(result_.get()) : 0; }
  int Columns() const { return result_ ? PQnfields(result_.get()) : 0; }
  std::string_view ColumnName(int col) const { return PQfname(result_.get(), col); }
  // The index of the column named `name` exactly, -1 when there is none.
  int ColumnIndex(std::string_view name) const;
  // The value as text, nullptr for NULL.
  const char* Get(int row, int col) const {
    return PQgetisnull(result_.get(), row, col) ? nullptr : PQgetvalue(result_.get(), row, col);
  }
  int64_t Affected() const;

 private:
  std::shared_ptr<PGresult> result_;
  mutable int next_column_ = 0;  // where ColumnIndex looks first
};

// One statement and its values, for running several together.
struct Statement {
  std::string sql;
  Params params;
};

// Something statements run on: the pool, or one transaction's connection.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a statement prepared once per connection and kept for reuse.
  virtual Result Exec(std::string_view sql, const Params& params = {}) = 0;
  // Runs a statement without keeping it prepared (schema changes, one-off statements).
  virtual Result ExecOnce(std::string_view sql, const Params& params = {}) = 0;
  // Runs prepared statements in order and gives their results in that order; the first
  // failure is thrown. Here one after another; the database sends them all in one round trip.
  virtual std::vector<Result> ExecAll(const std::vector<Statement>& statements) {
    std::vector<Result> results;
    results.reserve(statements.size());
    for (const Statement& s : statements) results.push_back(Exec(s.sql, s.params));
    return results;
  }
};

class Connection;
class Pipeline;

struct PoolStats {
  int open = 0;
  int in_use = 0;
  int max = 0;
  uint64_t statements = 0;
  int64_t prepared = 0;       // statements prepared on the server now, over every connection
  int64_t prepared_peak = 0;  // the most one connection has held prepared at once
};

struct PreparedFigures;

class Database : public Executor {
 public:
  // Stores the configuration and logger; no connection is opened yet.
  Database(const config::Config& cfg, logging::Logger log, int pool_size);
  ~Database() override;

  // Opens the pool with a first round trip. A failure is logged and start-up goes on; later
  // statements connect again once the server is reachable. False when it failed.
  bool Connect();
  // Closes every connection.
  void Shutdown();

  // Statements run under [db.postgres] statement-timeout-ms, each connection's session setting;
  // one the server cancels for it throws a DbError that timed_out().
  Result Exec(std::string_view sql, const Params& params = {}) override;
  // Without the statement timeout: schema changes and backfills may take long.
  Result ExecOnce(std::string_view sql, const Params& params = {}) override;
  // Pipelined: all statements are sent before the first result is read, so they cost one round
  // trip, and they run in one implicit transaction (reads see one snapshot).
  std::vector<Result> ExecAll(const std::vector<Statement>& statements) override;
  // (From a fiber, Exec and ExecAll go through the pipelined connection of the fiber's thread;
  // elsewhere, and ExecOnce always, through the pool.)

  // Runs `work(Executor&)` in one transaction: committed when it returns, rolled back when it
  // throws.
  template <class F>
  void Transaction(F&& work);

  PoolStats Stats() const;
  const config::Config& Cfg() const { return cfg_; }
  logging::Logger Log() const { return log_; }

 public:
  class Lease;

 private:
  Lease Acquire();
  void Release(std::unique_ptr<Connection> conn);
  // The calling thread's pipelined connection, opened (again) when missing or broken.
  std::shared_ptr<Pipeline> ThreadPipeline();
  std::vector<Result> OnPipeline(base::Fiber& fiber, const std::vector<Statement>& statements);
  // The outcome of one statement: counted, logged as the log mode asks, thrown when it failed.
  Result Outcome(std::string_view sql, PGresult* raw, PGconn* conn, std::chrono::steady_clock::time_point started);
  // The outcomes of statements sent together: the first failure is thrown (a statement skipped
  // after it is not), else every result in order.
  std::vector<Result> Outcomes(const std::vector<Statement>& statements, std::vector<PGresult*>& raw, PGconn* conn,
                               std::chrono::steady_clock::time_point started);
  template <class Run>
  Result WithRetry(Run run);
  // A connection with a transaction begun on it.
  Lease BeginTransaction();
  void Finish(Connection& conn, bool commit);
  friend class Lease;

  const config::Config& cfg_;
  logging::Logger log_;
  std::string conninfo_;
  int log_mode_ = 0;  // 0 none, 1 error, 2 warn, 3 info
  int64_t statement_timeout_ms_ = 0;    // 0: none
  size_t prepared_per_connection_ = 1;  // statements each connection keeps prepared at most
  int max_;
  const uint64_t id_;  // tells this database's pipelined connections from another's
  const std::shared_ptr<PreparedFigures> prepared_figures_;

  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int in_use_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> statements_{0};

 public:
  // A connection borrowed from the pool; returned when destroyed.
  class Lease : public Executor {
   public:
    Lease(Database& db, std::unique_ptr<Connection> conn);
    Lease(Lease&&) noexcept;
    ~Lease() override;
    Result Exec(std::string_view sql, const Params& params = {}) override;
    Result ExecOnce(std::string_view sql, const Params& params = {}) override;
    std::vector<Result> ExecAll(const std::vector<Statement>& statements) override;
    Connection& Conn() { return *conn_; }

   private:
    Database* db_;
    std::unique_ptr<Connection> conn_;
  };
};

// A transaction holds its connection from BEGIN to COMMIT: from a fiber it runs whole on a
// thread that may block, so the statements of other requests never wait behind it.
template <class F>
void Database::Transaction(F&& work) {
  base::Blocking([&] {
    Lease lease = BeginTransaction();
    try {
      work(static_cast<Executor&>(lease));
    } catch (...) {
      Finish(lease.Conn(), false);
      throw;
    }
    Finish(lease.Conn(), true);
  });
}

// Shared by the pool's connections and the pipelined ones.
// A connection to the server, its statements cancelled past `statement_timeout_ms` (0: never),
// non-blocking in pipeline mode when `pipelined`; throws DbError when it cannot be made.
PGconn* OpenConnection(const std::string& conninfo, int64_t statement_timeout_ms,
                       bool pipelined = false);
// The session setting that cancels statements running past `ms` (0: none).
std::string StatementTimeout(int64_t ms);
// Whether the server sent something. On a connection with nothing in flight (we listen for no
// notifications) that is its farewell (a restart, an ended session) or the end of the stream,
// so the connection is given up before a statement is trusted to it.
bool HasInput(PGconn* conn);
// The parameters as libpq takes them: C strings, which would end at a NUL byte and store a
// shortened text. Such a value is refused whole (DbError), before anything is sent.
std::vector<const char*> ParamValues(const Params& params);

// Turns a key=value connection string into libpq's form: keys libpq does not know (such as
// TimeZone) become run-time settings passed through "options".
std::string ToConnInfo(std::string_view dsn);

}  // namespace db
