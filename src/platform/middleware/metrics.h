// Request counters kept by the head of the chain, and readers of this process's runtime data
// for the monitor page and the profiling endpoints. Counting costs a few relaxed atomic adds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace middleware {

class RequestStats {
 public:
  // Upper bounds of the latency histogram, in microseconds; the last bucket takes the rest.
  static constexpr std::array<int64_t, 10> kBucketBounds = {
      500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000};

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
