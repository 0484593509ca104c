// Fixed-window request limits per client address, kept in process memory.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace middleware {

class RateLimiter {
 public:
  // `max` requests per `window_seconds`; 0 or less gives 5 and 60.
  RateLimiter(int64_t max, int64_t window_seconds);

  struct Decision {
    bool allowed = false;
    int64_t limit = 0;
    int64_t remaining = 0;      // max minus the count, never below 0
    int64_t reset_seconds = 0;  // until the window ends
  };
  // Counts one request of `key` at `now` (whole seconds of a steady clock) and decides.
  Decision Hit(std::string_view key, int64_t now);

  size_t Keys() const;
  int64_t Max() const { return max_; }
  int64_t WindowSeconds() const { return window_; }

 private:
  struct Window {
    int64_t end = 0;
    int64_t count = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void EvictEnded(int64_t now);  // with the lock held

  const int64_t max_;
  const int64_t window_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Window, Hash, std::equal_to<>> windows_;
  int64_t next_sweep_ = 0;
};

}  // namespace middleware
