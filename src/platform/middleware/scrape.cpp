// The metrics endpoint: this process's figures in the Prometheus text format, for the callers
// middleware.metrics.allow names. Each process of a deployment answers for itself.
#include <string>

#include "platform/middleware/exposition.h"
#include "platform/middleware/middleware.h"
#include "platform/storage/storage.h"

namespace middleware {
namespace {

// Durations are kept in microseconds and sent in seconds, the base unit Prometheus uses: a sum of
// 2500000 goes out as 2.5.
constexpr double kPerSecond = 1e6;  // microseconds in a second

// Requests by method, route pattern and status, and the latency histogram of each method and route.
void WriteRequests(Exposition& out, const RequestStats& stats, const RouteStats& routes) {
  // One read serves both families below. The series are walked twice because the format wants all
  // samples of a family in one group under its header.
  const std::vector<RouteStats::Series> series = routes.Read();
  out.Family("http_requests_total", "counter", "Requests answered, by method, route pattern and status.");
  for (const RouteStats::Series& s : series) {
    for (const auto& [status, count] : s.statuses) {
      // Key 0 goes out as the label "other"; any other status goes out as its digits, so 404
      // becomes "404".
      const std::string code = status == 0 ? "other" : std::to_string(status);
      out.Sample("http_requests_total", {{"method", s.method}, {"route", s.route}, {"status", code}},
                 static_cast<double>(count));
    }
  }
  out.Family("http_request_duration_seconds", "histogram",
             "Time from a request's arrival at the chain to its reply, by method and route pattern.");
  for (const RouteStats::Series& s : series) {
    // Each bucket counts only its own range, while the format wants every le to include the lower
    // ones: buckets 3, 2, 1 go out as 3, 5, 6. The total starts again at zero for each series.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < s.buckets.size(); ++b) {
      cumulative += s.buckets[b];
      // A bucket past the last bound has no upper limit and is labelled +Inf, which the format
      // requires. A bound of 250000 becomes 0.25, in the same unit as the sum.
      const std::string le = b < RequestStats::kBucketBounds.size()
                                 ? Exposition::Number(static_cast<double>(RequestStats::kBucketBounds[b]) / kPerSecond)
                                 : "+Inf";
      out.Sample("http_request_duration_seconds_bucket", {{"method", s.method}, {"route", s.route}, {"le", le}},
                 static_cast<double>(cumulative));
    }
    out.Sample("http_request_duration_seconds_sum", {{"method", s.method}, {"route", s.route}},
               static_cast<double>(s.latency_sum_us) / kPerSecond);
    // The format expects this count to equal the +Inf bucket, so whatever fills the buckets has to
    // raise s.count with them.
    out.Sample("http_request_duration_seconds_count", {{"method", s.method}, {"route", s.route}},
               static_cast<double>(s.count));
  }
  // These totals cover the whole process and are read apart from the series, so the two need not
  // agree to the last request.
  const RequestStats::Snapshot totals = stats.Read();
  out.Single("http_requests_in_flight", "gauge", "Requests being handled now.", static_cast<double>(totals.in_flight));
  out.Single("http_requests_rate_limited_total", "counter", "Requests the rate limiter refused.",
             static_cast<double>(totals.limited));
}

}  // namespace

// Checks the caller's address first, then reads each source in turn into one Exposition and sends
// it whole at the end, so a source that throws leaves no half-written reply.
void Middleware::Scrape(http::Ctx& c) {
  // Answered here rather than thrown: a refused scrape is no error to log.
  if (!metrics_allow_.Contains(c.Ip())) {
    c.Status(403);
    return c.Send("Forbidden: this address may not read the metrics\n", "text/plain; charset=utf-8");
  }
  Exposition out;
  WriteRequests(out, stats_, routes_);

  // Without a database the db families still go out, with the values of a default PoolStats.
  const db::PoolStats pool = db_ ? db_->Stats() : db::PoolStats{};
  out.Single("db_pool_connections_open", "gauge", "Database connections open.", pool.open);
  out.Single("db_pool_connections_in_use", "gauge", "Database connections in use.", pool.in_use);
  out.Single("db_pool_connections_max", "gauge", "Database connections the pool may open.", pool.max);
  out.Single("db_statements_total", "counter", "Statements sent to the database.", static_cast<double>(pool.statements));
  out.Single("db_prepared_statements", "gauge",
             "Statements prepared on the database's connections now.",
             static_cast<double>(pool.prepared));
  out.Single("db_connection_prepared_statements_peak", "gauge",
             "The most statements one database connection has held prepared at once.",
             static_cast<double>(pool.prepared_peak));

  // Unlike the database figures, these families are left out when no callable is set, so a missing
  // pool does not look like an idle one.
  if (workers_) {
    const http::WorkerPool::Stats workers = workers_();
    out.Single("worker_pool_threads", "gauge", "Threads of the pool that runs blocking work.", workers.threads);
    out.Single("worker_pool_queued_jobs", "gauge", "Jobs waiting for a worker thread.",
               static_cast<double>(workers.queued));
  }

  // Left out without an audit trail. One Read supplies all four figures.
  if (audit_) {
    const AuditTrail::Counters trail = audit_->Read();
    out.Single("audit_trail_rows_recorded_total", "counter", "Audit trail rows stored.",
               static_cast<double>(trail.recorded));
    out.Single("audit_trail_rows_dropped_total", "counter", "Audit trail rows lost to a full queue or a stop.",
               static_cast<double>(trail.dropped));
    out.Single("audit_trail_rows_failed_total", "counter", "Audit trail rows lost to a failed write.",
               static_cast<double>(trail.failed));
    out.Single("audit_trail_rows_queued", "gauge", "Audit trail rows waiting to be written.",
               static_cast<double>(trail.queued));
  }

  const storage::StoredTotals stored = storage::Stored();
  out.Single("object_store_uploads_total", "counter", "Objects stored in the object store (uploaded files among them).",
             static_cast<double>(stored.objects));
  out.Single("object_store_upload_bytes_total", "counter", "Bytes of the objects stored in the object store.",
             static_cast<double>(stored.bytes));

  const ProcessInfo p = ReadProcessInfo();
  out.Single("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", p.cpu_seconds);
  out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", static_cast<double>(p.rss_bytes));
  out.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             static_cast<double>(p.virtual_bytes));
  out.Single("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(p.open_files));
  // A limit that is not positive is left out, since a zero would read as no files allowed.
  if (p.max_files > 0)
    out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(p.max_files));
  out.Single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             p.start_time_seconds);

  // A cached reply would give a later scrape old figures.
  c.Set("Cache-Control", "no-store");
  c.Send(out.Take(), Exposition::kContentType);
}

}  // namespace middleware
