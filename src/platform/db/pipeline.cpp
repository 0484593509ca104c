#include "platform/db/pipeline.h"

#include <strings.h>

#include <cctype>
#include <string_view>

#include "platform/db/database.h"

namespace db {

Pipeline::Pipeline(const std::string& conninfo, int64_t statement_timeout_ms, size_t prepared,
                   std::shared_ptr<PreparedFigures> figures)
    : conn_(OpenConnection(conninfo, statement_timeout_ms, /*pipelined=*/true)),
      prepared_(prepared, 'p', std::move(figures)) {}

Pipeline::~Pipeline() {
  watch_.reset();  // before the descriptor closes
  if (conn_) PQfinish(conn_);
}

bool Pipeline::Healthy() const { return conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK; }

namespace {

// Whether a statement only reads, so it may share an implicit transaction with other requests'
// reads: a plain SELECT (a WITH may hide a write).
bool OnlyReads(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  return sql.size() - i > 7 && strncasecmp(sql.c_str() + i, "SELECT", 6) == 0 &&
         std::isspace(static_cast<unsigned char>(sql[i + 6]));
}

bool Failed(PGresult* r) { return r && PQresultStatus(r) == PGRES_FATAL_ERROR; }

// Whether a request's outcome is not its own: its transaction failed for a neighbour's
// statement (whether its own came before, and were rolled back, or after, and were skipped), or
// its statement name was one a neighbour's failed preparation never made.
bool Displaced(const std::vector<PGresult*>& results, bool transaction_failed) {
  bool own_failure = false;
  for (PGresult* r : results) {
    if (!r) return false;
    if (!Failed(r)) continue;
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (state && std::string_view(state) == "26000") return true;  // invalid_sql_statement_name
    own_failure = true;
  }
  return transaction_failed && !own_failure;
}

}  // namespace

std::vector<PGresult*> Pipeline::Run(base::Fiber& fiber, const std::vector<Statement>& statements, bool& sent) {
  bool share = !statements.empty();
  for (const Statement& s : statements) share = share && OnlyReads(s.sql);
  bool transaction_failed = false;
  std::vector<PGresult*> out = Send(fiber, statements, share, sent, transaction_failed);
  if (sent && Healthy() && Displaced(out, transaction_failed)) {
    for (PGresult* r : out) PQclear(r);
    bool again = false;
    out = Send(fiber, statements, /*share=*/false, again, transaction_failed);
  }
  return out;
}

std::vector<PGresult*> Pipeline::Send(base::Fiber& fiber, const std::vector<Statement>& statements, bool share,
                                      bool& sent, bool& transaction_failed) {
  sent = false;
  std::vector<PGresult*> out(statements.size(), nullptr);
  if (!Healthy()) return out;
  if (!InFlight() && HasInput(conn_)) {
    Break();
    return out;
  }
  if (!watch_) watch_ = fiber.Watch(PQsocket(conn_));

  std::vector<std::vector<const char*>> values;
  values.reserve(statements.size());
  for (const Statement& s : statements) values.push_back(ParamValues(s.params));  // may refuse, before sending

  // A request of its own starts after the reads sent before it are closed.
  if (!share && group_open_) {
    if (!PQpipelineSync(conn_)) {
      Break();
      return out;
    }
    group_open_ = false;
  }
  // Statements new to this connection are prepared first, in the same transaction: the queries
  // after them find them. A name is taken at once, so a request sent after this one reuses it.
  // Before them go the DEALLOCATEs of the statements the cache gave up: requests sent earlier
  // ran those already, and later ones prepare them anew.
  prepared_.NextBatch();
  std::vector<size_t> prepared;  // indexes of the statements prepared here
  std::vector<std::string> names(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    if (const std::string* name = prepared_.Find(statements[i].sql)) {
      names[i] = *name;
    } else {
      names[i] = prepared_.Add(statements[i].sql);
      prepared.push_back(i);
    }
  }
  const std::vector<std::string> deallocated = prepared_.TakeDoomed();
  bool queued = true;
  for (const std::string& name : deallocated)
    queued = queued && PQsendQueryParams(conn_, ("DEALLOCATE " + name).c_str(), 0, nullptr, nullptr,
                                         nullptr, nullptr, 0);
  for (size_t i : prepared) {
    queued = queued && PQsendPrepare(conn_, names[i].c_str(), statements[i].sql.c_str(),
                                     static_cast<int>(statements[i].params.size()), nullptr);
  }
  if (!queued) {
    Break();  // the connection goes, and its cache with it
    return out;
  }
  for (size_t i = 0; i < statements.size(); ++i) {
    if (!PQsendQueryPrepared(conn_, names[i].c_str(), static_cast<int>(values[i].size()),
                             values[i].data(), nullptr, nullptr, 0)) {
      Break();
      return out;
    }
  }
  if (share) {
    group_open_ = true;  // closed by whoever sends this loop turn's statements
  } else if (!PQpipelineSync(conn_)) {
    Break();
    return out;
  }
  sent = true;

  Pending mine{.fiber = &fiber,
               .expected = deallocated.size() + prepared.size() + statements.size()};
  if (mine.expected == 0) {
    synced_.push_back(&mine);
  } else {
    line_.push_back(&mine);
  }
  // Sent at the end of the loop's turn, with what the thread's other requests add meanwhile:
  // one write and one wake-up of the server for all of them, and one sync point for the reads.
  if (!flushing_) {
    flushing_ = true;
    bool flushed = true;
    do {
      fiber.Yield();
      if (group_open_) {
        group_open_ = false;
        flushed = PQpipelineSync(conn_) == 1;
      }
      flushed = flushed && Flush();
    } while (flushed && group_open_);  // reads added while the last write waited
    flushing_ = false;
    if (!flushed) Break();
  }
  while (!mine.done) {
    if (reading_) {
      fiber.Park();
      continue;
    }
    reading_ = true;
    ReadUntil(mine);
    reading_ = false;
    // Whoever waits first now reads next.
    if (!line_.empty()) {
      line_.front()->fiber->Unpark();
    } else if (!synced_.empty()) {
      synced_.front()->fiber->Unpark();
    }
  }

  transaction_failed = mine.transaction_failed;
  // The results in the order they were sent: deallocations, preparations, then the statements.
  // After a break, what arrived is kept and the rest stays nullptr (the cache goes with the
  // connection).
  std::vector<PGresult*>& got = mine.results;
  for (size_t k = 0; k < deallocated.size() && k < got.size(); ++k) {
    // Done, or never made (its preparation failed, 26000); skipped or refused: tried again later.
    const char* state = PQresultErrorField(got[k], PG_DIAG_SQLSTATE);
    if (PQresultStatus(got[k]) == PGRES_COMMAND_OK || (state && std::string_view(state) == "26000"))
      prepared_.Deallocated();
    else
      prepared_.Doom(deallocated[k]);
    PQclear(got[k]);
  }
  const size_t first = deallocated.size();  // the first preparation's result
  const size_t preparations = prepared.size();
  for (size_t k = 0; k < preparations && first + k < got.size(); ++k) {
    PGresult* r = got[first + k];
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      // Not made on the server: prepared again next time. A failed preparation is the failure
      // of its statement, which comes back aborted.
      const size_t i = prepared[k];
      prepared_.Failed(statements[i].sql, names[i]);
      const size_t at = first + preparations + i;
      if (at < got.size() && PQresultStatus(got[at]) == PGRES_PIPELINE_ABORTED &&
          PQresultStatus(r) == PGRES_FATAL_ERROR) {
        PQclear(got[at]);
        got[at] = r;
        continue;
      }
    }
    PQclear(r);
  }
  for (size_t i = 0; i < statements.size() && first + preparations + i < got.size(); ++i)
    out[i] = got[first + preparations + i];
  return out;
}

bool Pipeline::Flush() {
  for (;;) {
    const int left = PQflush(conn_);
    if (left == 0) return true;
    if (left < 0) return false;
    // The server may be waiting for its results to be read before it reads more.
    if (!reading_ && !PQconsumeInput(conn_)) return false;
    if (!watch_->WaitWritable()) return false;
  }
}

void Pipeline::ReadUntil(Pending& mine) {
  while (!mine.done) {
    int empty = 0;  // consecutive ends of a statement's results: the next has not arrived yet
    while ((!line_.empty() || !synced_.empty()) && !PQisBusy(conn_) && empty < 2) {
      if (PGresult* r = PQgetResult(conn_)) {
        empty = 0;
        Take(r, mine);
      } else {
        ++empty;
      }
    }
    if (mine.done) return;
    if (!Healthy() || !watch_->WaitReadable() || !PQconsumeInput(conn_)) {
      Break();
      return;
    }
  }
}

void Pipeline::Take(PGresult* result, Pending& reader) {
  if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
    PQclear(result);
    for (Pending* p : synced_) {
      p->transaction_failed = sync_failed_;
      p->done = true;
      if (p != &reader) p->fiber->Unpark();
    }
    synced_.clear();
    sync_failed_ = false;
    return;
  }
  if (Failed(result)) sync_failed_ = true;
  if (line_.empty()) {  // nobody asked for it: the connection cannot be trusted
    PQclear(result);
    Break();
    return;
  }
  Pending* first = line_.front();
  first->results.push_back(result);
  if (first->results.size() == first->expected) {
    line_.pop_front();
    synced_.push_back(first);
  }
}

void Pipeline::Break() {
  broken_ = true;
  group_open_ = false;
  sync_failed_ = false;
  for (Pending* p : synced_) {
    p->done = true;
    p->fiber->Unpark();
  }
  synced_.clear();
  for (Pending* p : line_) {
    p->done = true;
    p->fiber->Unpark();
  }
  line_.clear();
}

}  // namespace db
