/*
 * Takes a job's lease with a single upsert and builds a holder name for the process.
 */
#include "app/job_leases.h"

#include <unistd.h>

#include <climits>

namespace app {

bool DatabaseLeases::Take(const std::string& job, std::chrono::milliseconds term) {
  const db::Result taken = db_.Exec(
      "INSERT INTO job_leases (name, holder, held_until) "
      "VALUES ($1, $2, now() + $3::int8 * interval '1 millisecond') "
      "ON CONFLICT (name) DO UPDATE SET holder = EXCLUDED.holder, held_until = EXCLUDED.held_until "
      "WHERE job_leases.held_until <= now() RETURNING holder",
      db::MakeParams(job, holder_, static_cast<int64_t>(term.count())));
  // No row comes back while a lease runs, so even its own holder cannot renew it early.
  return taken.Rows() == 1;
}

std::string DatabaseLeases::ThisProcess() {
  // The last byte stays zero, ending a name that gethostname cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "localhost") + ":" + std::to_string(getpid());
}

}  // namespace app
