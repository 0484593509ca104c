// The database connection of one I/O thread, shared by the fibers of that thread: libpq in
// non-blocking pipeline mode. Each fiber appends its statements to the connection and suspends;
// whichever waiting fiber holds the reading role reads the results as they come and hands each
// request its own, so statements of many requests travel together.
//
// A sync point ends an implicit transaction: a failure skips the statements after it up to the
// next one and rolls back those before it. Requests that only read (every statement a plain
// SELECT) share one sync point per loop turn, which saves the server most of its work per
// statement; when a statement of the group fails, every other request of the group is sent
// again with a sync point of its own, so no request ever sees another's error or loses what a
// SELECT with effects did. Any other request gets a sync point of its own, after the group
// before it is closed.
#pragma once

#include <libpq-fe.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/fiber.h"
#include "platform/db/statement_cache.h"
#include "platform/db/values.h"

namespace db {

struct Statement;

class Pipeline {
 public:
  // Connects (blocking: call it off the event loop) and enters pipeline mode; throws DbError.
  // Statements run under `statement_timeout_ms` (0: none); at most `prepared` stay prepared.
  Pipeline(const std::string& conninfo, int64_t statement_timeout_ms, size_t prepared,
           std::shared_ptr<PreparedFigures> figures);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Whether statements may still be sent on it.
  bool Healthy() const;
  PGconn* Raw() const { return conn_; }

  // From a fiber on the thread that owns this connection: sends the statements (prepared on
  // first use, kept per connection up to its bound, the least recently used deallocated first),
  // all in one implicit transaction, and suspends until their results are in. Gives one result
  // per statement, in
  // order: its rows, its error, PGRES_PIPELINE_ABORTED for one skipped after an earlier error,
  // or nullptr when the connection broke first. `sent` is false when the connection was found
  // broken before anything of them left, so they cannot have run.
  std::vector<PGresult*> Run(base::Fiber& fiber, const std::vector<Statement>& statements, bool& sent);

 private:
  // One request's place in the line: the results it is waiting for (one per deallocation, per
  // preparation and per statement), then its sync point.
  struct Pending {
    base::Fiber* fiber;
    size_t expected = 0;
    std::vector<PGresult*> results;
    bool transaction_failed = false;  // a statement before its sync point failed, its own or not
    bool done = false;
  };

  // One try: with `share`, the statements join the loop turn's group of reads.
  std::vector<PGresult*> Send(base::Fiber& fiber, const std::vector<Statement>& statements, bool share, bool& sent,
                              bool& transaction_failed);
  bool InFlight() const { return !line_.empty() || !synced_.empty() || group_open_; }
  bool Flush();
  // Reads results and hands them out until `mine` has all of its own.
  void ReadUntil(Pending& mine);
  // Gives `result` to the first request in line; its sync point ends the request.
  void Take(PGresult* result, Pending& reader);
  // The connection is lost: every request in line gets what it has, and the rest as nullptr.
  void Break();

  PGconn* conn_ = nullptr;
  std::unique_ptr<base::FdWatch> watch_;
  StatementCache prepared_;
  std::deque<Pending*> line_;      // requests whose results are still coming, in the order sent
  std::vector<Pending*> synced_;  // requests with all their results, waiting for their sync point
  bool group_open_ = false;       // reads were sent since the last sync point
  bool sync_failed_ = false;      // a result since the last sync point was a failure
  bool reading_ = false;
  bool flushing_ = false;  // a fiber will send what is written before it reads
  bool broken_ = false;
};

}  // namespace db
