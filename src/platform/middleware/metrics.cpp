/*
 * Counts requests in atomics and reads this process's figures from /proc, getrlimit and the
 * allocator. RequestStats::End and RouteStats::Count sort a latency into the same buckets through
 * BucketOf, and the Read methods copy the counters out. RouteStats lays out its table on first
 * use; after that only the atomics in it change. The atomics are relaxed, so a read during traffic
 * may catch a request half counted. The process readers leave a field at its default when its
 * source cannot be read.
 */
#include "platform/middleware/metrics.h"

#include <dirent.h>
#include <algorithm>
#include <malloc.h>
#include <map>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace middleware {
namespace {

// Both clocks are taken while the globals are initialised, not when ProcessStart is first called.
// The steady one measures uptime; the wall one gives a start time that later clock changes do not
// move.
const auto kStarted = std::chrono::steady_clock::now();
const auto kStartedWall = std::chrono::system_clock::now();

// The methods unmatched requests are counted under; the last stands for any other.
constexpr std::array<std::string_view, 8> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "other"};

// Bounds are inclusive: 250 us falls in bucket 0, 251 us in bucket 1, and anything over 10000000
// us in bucket 15, past the last bound. The microseconds go back through `us` so that callers add
// the same figure to their sums.
size_t BucketOf(std::chrono::steady_clock::duration elapsed, uint64_t& us) {
  us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  size_t b = 0;
  while (b < RequestStats::kBucketBounds.size() && static_cast<int64_t>(us) > RequestStats::kBucketBounds[b]) ++b;
  return b;
}

// Ticks per second, the unit of the CPU times in stat lines; asked once, with 100 if sysconf gives
// no answer.
double ClockTicks() {
  static const double ticks = [] {
    const long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

// Fields after the command name of a /proc/.../stat line; the name may hold spaces and
// parentheses, so it ends at the last ')'.
bool ReadStat(const std::string& path, std::string& name, std::vector<std::string>& fields) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  // For "7 (a) b) S 1" the name is "a) b" and field 0 is "S".
  name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  fields.clear();
  for (std::string f; rest >> f;) fields.push_back(f);
  // Callers index fields 11 and 12 without a check of their own, so a shorter line must fail here.
  // name and fields may already be filled by then.
  return fields.size() > 13;
}

// "VmRSS:     1234 kB" -> bytes.
int64_t StatusBytes(const std::string& status, std::string_view key) {
  const size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  // strtoll skips the blanks and stops at " kB": 1234 gives 1263616 bytes.
  return std::strtoll(status.c_str() + at + key.size() + 1, nullptr, 10) * 1024;
}

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() { return kStarted; }

void RequestStats::End(int status, std::chrono::steady_clock::duration elapsed) {
  uint64_t us = 0;
  const size_t b = BucketOf(elapsed, us);
  // Needs one earlier Begin for each End, or in_flight_ drops below zero.
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  total_.fetch_add(1, std::memory_order_relaxed);
  const int cls = status / 100;
  // 404 / 100 is class 4; a status such as 0 or 600 goes to index 0, which keeps the index inside
  // the array.
  by_class_[cls >= 1 && cls <= 5 ? cls : 0].fetch_add(1, std::memory_order_relaxed);
  latency_sum_us_.fetch_add(us, std::memory_order_relaxed);
  uint64_t max = latency_max_us_.load(std::memory_order_relaxed);
  // A failed exchange reloads max with the value now stored, so the loop ends once us is in place
  // or no longer the largest.
  while (us > max && !latency_max_us_.compare_exchange_weak(max, us, std::memory_order_relaxed)) {
  }
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
}

RequestStats::Snapshot RequestStats::Read() const {
  Snapshot s;
  s.total = total_.load(std::memory_order_relaxed);
  s.in_flight = in_flight_.load(std::memory_order_relaxed);
  s.limited = limited_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < by_class_.size(); ++i) s.by_class[i] = by_class_[i].load(std::memory_order_relaxed);
  s.latency_sum_us = latency_sum_us_.load(std::memory_order_relaxed);
  s.latency_max_us = latency_max_us_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < buckets_.size(); ++i) s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  return s;
}

int64_t RequestStats::Snapshot::Percentile(double fraction) const {
  // Summed from the buckets rather than taken from total, which can differ from them in a snapshot
  // read during traffic.
  uint64_t count = 0;
  for (uint64_t b : buckets) count += b;
  if (count == 0) return 0;
  // Rounded to the nearest rank: 0.9 of 4 requests is 3.6, so rank 4. If the running sum reaches
  // it in the bucket bounded by 10000, the answer is 10000 us.
  const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(count) + 0.5);
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    // seen > 0 matters for a fraction so small that wanted is 0: without it the first bucket would
    // answer even when empty.
    if (seen >= wanted && seen > 0) {
      // The last bucket has no upper bound, so the largest latency seen stands in for it.
      return i < kBucketBounds.size() ? kBucketBounds[i] : static_cast<int64_t>(latency_max_us);
    }
  }
  return static_cast<int64_t>(latency_max_us);
}

void RouteStats::Build() const {
  std::call_once(built_, [this] {
    // Two registrations of one method and pattern (a handler that passes requests on to the
    // next) share a series, so no series is written twice.
    std::map<std::pair<std::string, std::string>, size_t> known;
    // Gives the index of a label pair's series, adding the pair on first sight; the same index
    // serves labels_ and counters_.
    const auto series = [&](std::string method, std::string route) {
      auto [at, added] = known.try_emplace({method, route}, labels_.size());
      if (added) labels_.push_back({std::move(method), std::move(route)});
      return at->second;
    };
    for (const http::Router::RouteInfo& r : router_.Routes()) series_of_route_.push_back(series(r.method, r.pattern));
    for (std::string_view method : kMethods) unmatched_series_.push_back(series(std::string(method), std::string(kUnmatched)));
    // Sized once all labels are known: atomics cannot be moved, so this vector cannot grow element
    // by element.
    counters_ = std::vector<Counters>(labels_.size());
  });
}

RouteStats::Counters& RouteStats::For(std::string_view method, int route) const {
  Build();
  if (route >= 0 && static_cast<size_t>(route) < series_of_route_.size())
    return counters_[series_of_route_[static_cast<size_t>(route)]];
  // The search stops at the last entry without comparing it, so an unlisted method such as TRACE
  // lands on "other".
  size_t m = 0;
  while (m + 1 < kMethods.size() && kMethods[m] != method) ++m;
  return counters_[unmatched_series_[m]];
}

void RouteStats::Count(std::string_view method, int route, int status, std::chrono::steady_clock::duration elapsed) {
  Counters& c = For(method, route);
  uint64_t us = 0;
  c.buckets[BucketOf(elapsed, us)].fetch_add(1, std::memory_order_relaxed);
  c.latency_sum_us.fetch_add(us, std::memory_order_relaxed);
  // The status's slot, claimed by the first request that answered it (0 marks a free slot).
  for (size_t i = 0; status > 0 && i < kStatusSlots; ++i) {
    int seen = c.status[i].load(std::memory_order_relaxed);
    // The strong exchange matters: a weak one may fail with the slot still free, and the status
    // could then claim a second slot further on. When another thread wins, seen becomes its
    // status, which either matches ours or sends us to the next slot.
    if (seen == 0 && c.status[i].compare_exchange_strong(seen, status, std::memory_order_relaxed)) seen = status;
    if (seen == status) {
      c.by_status[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Reached by a status of 0 or less, and by a new status once the slots are all taken.
  c.other_status.fetch_add(1, std::memory_order_relaxed);
}

std::vector<RouteStats::Series> RouteStats::Read() const {
  Build();
  std::vector<Series> out;
  for (size_t i = 0; i < counters_.size(); ++i) {
    const Counters& c = counters_[i];
    Series s{.method = labels_[i].method, .route = labels_[i].route};
    for (size_t b = 0; b < c.buckets.size(); ++b) {
      s.buckets[b] = c.buckets[b].load(std::memory_order_relaxed);
      // The count is the sum of the buckets copied here, so the two agree even during traffic; the
      // statuses are read later and may add up to a different number.
      s.count += s.buckets[b];
    }
    if (s.count == 0) continue;
    s.latency_sum_us = c.latency_sum_us.load(std::memory_order_relaxed);
    for (size_t k = 0; k < kStatusSlots; ++k) {
      const int status = c.status[k].load(std::memory_order_relaxed);
      if (status != 0) s.statuses.emplace_back(status, c.by_status[k].load(std::memory_order_relaxed));
    }
    if (const uint64_t other = c.other_status.load(std::memory_order_relaxed)) s.statuses.emplace_back(0, other);
    out.push_back(std::move(s));
  }
  return out;
}

ProcessInfo ReadProcessInfo() {
  ProcessInfo p;
  p.pid = getpid();
  p.uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
  p.start_time_seconds = std::chrono::duration<double>(kStartedWall.time_since_epoch()).count();
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    p.max_files = static_cast<int64_t>(limit.rlim_cur);
  std::string name;
  std::vector<std::string> f;
  // After the name: state is field 0, utime 11, stime 12, num_threads 17.
  if (ReadStat("/proc/self/stat", name, f)) {
    // CPU times are in ticks: 250 user and 50 system at 100 per second make 3 seconds.
    p.cpu_seconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) /
                    ClockTicks();
    if (f.size() > 17) p.threads = std::strtoll(f[17].c_str(), nullptr, 10);
  }
  {
    std::ifstream in("/proc/self/status");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string status = buffer.str();
    p.rss_bytes = StatusBytes(status, "VmRSS");
    p.peak_rss_bytes = StatusBytes(status, "VmHWM");
    p.virtual_bytes = StatusBytes(status, "VmSize");
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++p.open_files;
    closedir(dir);
    --p.open_files;  // the directory stream itself
  }
  const struct mallinfo2 m = mallinfo2();
  p.heap_arena_bytes = static_cast<int64_t>(m.arena);
  p.heap_mmap_bytes = static_cast<int64_t>(m.hblkhd);
  // uordblks leaves out blocks served by mmap, so hblkhd is added to it.
  p.heap_in_use_bytes = static_cast<int64_t>(m.uordblks + m.hblkhd);
  p.heap_free_bytes = static_cast<int64_t>(m.fordblks);
  p.heap_releasable_bytes = static_cast<int64_t>(m.keepcost);
  return p;
}

std::vector<ThreadInfo> ReadThreads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = std::strtoll(e->d_name, nullptr, 10);
    std::vector<std::string> f;
    // A thread can end between the listing and this read; it then stays in the result with its tid
    // and no CPU time.
    if (ReadStat(std::string("/proc/self/task/") + e->d_name + "/stat", t.name, f)) {
      t.state = f[0].empty() ? '?' : f[0][0];
      t.cpu_seconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) /
                      ClockTicks();
    }
    out.push_back(std::move(t));
  }
  closedir(dir);
  // readdir promises no order.
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

}  // namespace middleware
