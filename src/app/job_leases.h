// The scheduler's leases kept in PostgreSQL: one row per job, shared by every process that uses
// the database, so that with several processes each job runs once per period.
#pragma once

#include <string>
#include <string_view>

#include "app/scheduler.h"
#include "platform/db/database.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace app {

// A job's lease: who holds it, and until when.
struct JobLeases {
  static constexpr std::string_view kTable = "job_leases";
  std::string name;
  std::string holder;
  records::Timestamp held_until{};

  template <class V>
  void Columns(V& v) {
    v("name", name, db::Text.PrimaryKey());
    v("holder", holder, db::Text.NotNull());
    v("held_until", held_until, db::Timestamptz.NotNull());
  }
};

class DatabaseLeases : public Leases {
 public:
  // `holder` names this process in the lease rows.
  DatabaseLeases(db::Executor& db, std::string holder) : db_(db), holder_(std::move(holder)) {}

  // One statement: the row is made, or taken over when its lease has ended; the database's
  // clock alone decides, so the processes' clocks need not agree. Throws db::DbError.
  bool Take(const std::string& job, std::chrono::milliseconds term) override;

  const std::string& Holder() const { return holder_; }
  // This process: "<host name>:<pid>".
  static std::string ThisProcess();

 private:
  db::Executor& db_;
  std::string holder_;
};

}  // namespace app
