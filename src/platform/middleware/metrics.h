// Request counters kept by the head of the chain, and readers of this process's runtime data
// for the monitor page, the profiling endpoints and the metrics endpoint. Counting costs a few
// relaxed atomic adds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"

namespace middleware {

class RequestStats {
 public:
  // Upper bounds of the latency histogram, in microseconds; the last bucket takes the rest.
  static constexpr std::array<int64_t, 15> kBucketBounds = {
      250,    500,    1000,   2500,    5000,    10000,   25000,   50000,
      100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

  void Begin() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void End(int status, std::chrono::steady_clock::duration elapsed);
  void Limited() { limited_.fetch_add(1, std::memory_order_relaxed); }

  struct Snapshot {
    uint64_t total = 0;
    int64_t in_flight = 0;
    uint64_t limited = 0;
    std::array<uint64_t, 6> by_class{};  // index 1..5: 1xx..5xx; 0: anything else
    uint64_t latency_sum_us = 0;
    uint64_t latency_max_us = 0;
    std::array<uint64_t, kBucketBounds.size() + 1> buckets{};
    // The latency under which `fraction` of requests finished, from the histogram (an upper
    // bound of the bucket it falls in).
    int64_t Percentile(double fraction) const;
  };
  Snapshot Read() const;

 private:
  std::atomic<uint64_t> total_{0};
  std::atomic<int64_t> in_flight_{0};
  std::atomic<uint64_t> limited_{0};
  std::array<std::atomic<uint64_t>, 6> by_class_{};
  std::atomic<uint64_t> latency_sum_us_{0};
  std::atomic<uint64_t> latency_max_us_{0};
  std::array<std::atomic<uint64_t>, kBucketBounds.size() + 1> buckets_{};
};

// Requests by the route that serves them: a count per status and a latency histogram (the
// buckets of RequestStats) for each method and route pattern the router knows, so the set of
// series is bounded by the routes, never by the paths clients send. A request no route serves
// counts under kUnmatched with its method (an unusual method as "other"). The table is made
// from the router's routes at the first request or read, once every route is registered; a
// route added later counts as unmatched.
class RouteStats {
 public:
  static constexpr std::string_view kUnmatched = "unmatched";
  // Distinct statuses counted per series; any further one counts as status "other".
  static constexpr size_t kStatusSlots = 16;

  explicit RouteStats(const http::Router& router) : router_(router) {}

  // `route`: the index in Router::Routes(), -1 for none.
  void Count(std::string_view method, int route, int status, std::chrono::steady_clock::duration elapsed);

  struct Series {
    std::string_view method;
    std::string_view route;
    std::vector<std::pair<int, uint64_t>> statuses;  // status 0: "other"
    std::array<uint64_t, RequestStats::kBucketBounds.size() + 1> buckets{};  // each on its own
    uint64_t count = 0;
    uint64_t latency_sum_us = 0;
  };
  // The series that counted a request, in the table's order; views valid while this lives.
  std::vector<Series> Read() const;

 private:
  struct Counters {
    std::array<std::atomic<int>, kStatusSlots> status{};  // 0: free
    std::array<std::atomic<uint64_t>, kStatusSlots> by_status{};
    std::atomic<uint64_t> other_status{0};
    std::array<std::atomic<uint64_t>, RequestStats::kBucketBounds.size() + 1> buckets{};
    std::atomic<uint64_t> latency_sum_us{0};
  };
  struct Labels {
    std::string method;
    std::string route;
  };
  void Build() const;
  Counters& For(std::string_view method, int route) const;

  const http::Router& router_;
  mutable std::once_flag built_;
  // Filled once by Build, read-only after.
  mutable std::vector<Labels> labels_;             // by series
  mutable std::vector<Counters> counters_;         // by series
  mutable std::vector<size_t> series_of_route_;    // by route index
  mutable std::vector<size_t> unmatched_series_;   // by the index of the method in kMethods
};

// What the kernel and the allocator report about this process.
struct ProcessInfo {
  int64_t pid = 0;
  double uptime_seconds = 0;
  double cpu_seconds = 0;      // user + system
  int64_t threads = 0;
  int64_t rss_bytes = 0;       // resident now
  int64_t peak_rss_bytes = 0;  // resident at most
  int64_t virtual_bytes = 0;
  int64_t open_files = 0;
  int64_t max_files = 0;       // the soft limit on open descriptors
  double start_time_seconds = 0;  // since the Unix epoch
  // From the allocator (mallinfo2).
  int64_t heap_arena_bytes = 0;     // obtained from the system with brk
  int64_t heap_mmap_bytes = 0;      // obtained with mmap
  int64_t heap_in_use_bytes = 0;    // handed out
  int64_t heap_free_bytes = 0;      // held free
  int64_t heap_releasable_bytes = 0;
};
ProcessInfo ReadProcessInfo();

struct ThreadInfo {
  int64_t tid = 0;
  std::string name;
  char state = '?';
  double cpu_seconds = 0;
};
std::vector<ThreadInfo> ReadThreads();

// The moment this process started serving (the first call, made at start).
std::chrono::steady_clock::time_point ProcessStart();

}  // namespace middleware
