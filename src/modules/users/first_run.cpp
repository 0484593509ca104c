#include "modules/users/first_run.h"

namespace users {

bool WriteWhileNoUsers(db::Database& db, const std::function<void(db::Executor&)>& write) {
  bool written = false;
  db.Transaction([&](db::Executor& ex) {
    // Taken by every first-run write and held until its commit, so the next one sees its rows.
    ex.Exec("SELECT pg_advisory_xact_lock(hashtext('first run'))");
    if (ex.Exec("SELECT 1 FROM \"users\" LIMIT 1").Rows() > 0) return;
    write(ex);
    written = true;
  });
  return written;
}

}  // namespace users
