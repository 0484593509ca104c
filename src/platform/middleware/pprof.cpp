// Runtime reports under /debug/pprof: an index and plain-text reports of threads, memory and
// request counters.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/middleware/middleware.h"

namespace middleware {
namespace {

// Profile answers paths that start with this text and passes on the others. The links in the index
// page spell the same path out again, so a change here must be made there too.
constexpr std::string_view kPrefix = "/debug/pprof";
constexpr std::string_view kText = "text/plain; charset=utf-8";

struct Profile {
  std::string_view name;
  std::string_view about;
};
// This table feeds only the index page. A new report needs a row here and a comparison in Profile;
// with the row alone, its link would lead to the 404.
constexpr Profile kProfiles[] = {
    {"heap", "Memory: what the allocator holds and hands out, and the resident set"},
    {"threads", "Every thread of the process with its state and CPU time"},
    {"runtime", "Uptime, CPU time, request counters and latency, database pool, audit trail (when on)"},
};

// Appends one formatted piece of at most 255 characters. snprintf returns the length it wanted,
// not what it wrote, so the minimum guards the copy: a wanted 300 appends 255. A negative result,
// an encoding error, appends nothing. Arguments go through C varargs, so each must match its
// conversion exactly, and strings need c_str().
void Line(std::string& out, const char* format, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

std::string HeapReport() {
  const ProcessInfo p = ReadProcessInfo();
  std::string out = "# memory\n";
  Line(out, "resident_bytes %" PRId64 "\n", p.rss_bytes);
  Line(out, "peak_resident_bytes %" PRId64 "\n", p.peak_rss_bytes);
  Line(out, "virtual_bytes %" PRId64 "\n", p.virtual_bytes);
  out += "# allocator (mallinfo2)\n";
  Line(out, "heap_in_use_bytes %" PRId64 "\n", p.heap_in_use_bytes);
  Line(out, "heap_free_bytes %" PRId64 "\n", p.heap_free_bytes);
  Line(out, "heap_arena_bytes %" PRId64 "\n", p.heap_arena_bytes);
  Line(out, "heap_mmap_bytes %" PRId64 "\n", p.heap_mmap_bytes);
  Line(out, "heap_releasable_bytes %" PRId64 "\n", p.heap_releasable_bytes);
  return out;
}

std::string ThreadsReport() {
  const auto threads = ReadThreads();
  std::string out;
  // The first conversion takes the count, the other four the column titles. The widths 8, 5 and 10
  // are repeated in the row format below and must change together.
  Line(out, "threads %zu\n\n%-8s %-5s %10s  %s\n", threads.size(), "tid", "state", "cpu_s", "name");
  for (const auto& t : threads)
    Line(out, "%-8" PRId64 " %-5c %10.2f  %s\n", t.tid, t.state, t.cpu_seconds, t.name.c_str());
  return out;
}

// db and audit may be null, and their sections are then left out of the report.
std::string RuntimeReport(const RequestStats& stats, const db::Database* db, const AuditTrail* audit) {
  const ProcessInfo p = ReadProcessInfo();
  const RequestStats::Snapshot s = stats.Read();
  std::string out;
  Line(out, "pid %" PRId64 "\n", p.pid);
  Line(out, "uptime_seconds %.1f\n", p.uptime_seconds);
  Line(out, "cpu_seconds %.2f\n", p.cpu_seconds);
  Line(out, "threads %" PRId64 "\n", p.threads);
  Line(out, "open_files %" PRId64 "\n", p.open_files);
  out += "# requests\n";
  Line(out, "requests_total %" PRIu64 "\n", s.total);
  Line(out, "requests_in_flight %" PRId64 "\n", s.in_flight);
  Line(out, "requests_rate_limited %" PRIu64 "\n", s.limited);
  static constexpr const char* kClass[] = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};
  // Starts at 1 because slot 0 holds the statuses outside these classes and is printed last, as
  // status_other.
  for (size_t i = 1; i <= 5; ++i) Line(out, "status_%s %" PRIu64 "\n", kClass[i], s.by_class[i]);
  Line(out, "status_other %" PRIu64 "\n", s.by_class[0]);
  // Whole microseconds, rounded down: 1000 us over 3 requests gives 333. Before the first counted
  // request it prints 0 instead of dividing by zero.
  Line(out, "latency_avg_us %" PRIu64 "\n", s.total ? s.latency_sum_us / s.total : 0);
  Line(out, "latency_max_us %" PRIu64 "\n", s.latency_max_us);
  Line(out, "latency_p50_us_at_most %" PRId64 "\n", s.Percentile(0.5));
  Line(out, "latency_p99_us_at_most %" PRId64 "\n", s.Percentile(0.99));
  if (db) {
    const db::PoolStats pool = db->Stats();
    out += "# database pool\n";
    Line(out, "db_open %d\ndb_in_use %d\ndb_max %d\ndb_statements %" PRIu64 "\n", pool.open,
         pool.in_use, pool.max, pool.statements);
  }
  if (!audit) return out;
  out += "# audit trail\n";
  const AuditTrail::Counters trail = audit->Read();
  Line(out, "audit_trail_recorded %" PRIu64 "\naudit_trail_dropped %" PRIu64 "\n", trail.recorded, trail.dropped);
  Line(out, "audit_trail_failed %" PRIu64 "\naudit_trail_queued %" PRIu64 "\n", trail.failed, trail.queued);
  return out;
}

}  // namespace

void Middleware::Profile(http::Ctx& c) {
  const std::string_view path = c.Path();
  if (!path.starts_with(kPrefix)) return c.Next();
  // Slashes at both ends are dropped, so "/debug/pprof//heap/" yields "heap", while "/debug/pprof"
  // and "/debug/pprof/" yield the empty name that selects the index.
  std::string_view name = path.substr(kPrefix.size());
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) {
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>/debug/pprof/</title></head>"
        "<body><h1>/debug/pprof/</h1><p>Profiles of this process:</p><table>";
    // Names and descriptions go into the HTML unescaped, so the table's texts must stay free of
    // markup characters.
    for (const auto& p : kProfiles) {
      page += "<tr><td><a href=\"/debug/pprof/" + std::string(p.name) + "\">" +
              std::string(p.name) + "</a></td><td>" + std::string(p.about) + "</td></tr>";
    }
    page += "</table></body></html>";
    c.Send(std::move(page), "text/html; charset=utf-8");
    return;
  }
  // Names must match exactly, including case; anything else, such as "heap/x", ends in the 404
  // below.
  if (name == "heap") return c.Send(HeapReport(), kText);
  if (name == "threads") return c.Send(ThreadsReport(), kText);
  if (name == "runtime") return c.Send(RuntimeReport(stats_, db_, audit_.get()), kText);
  c.Status(404);
  c.Send("Unknown profile", kText);
}

}  // namespace middleware
