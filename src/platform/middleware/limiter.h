// Fixed-window request limits per key (a client address), counted in the shared store when
// there is one, so every process behind a proxy counts the same windows; otherwise, and while
// the store cannot be reached, in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace redis {
class Client;
}

namespace middleware {

class RateLimiter {
 public:
  // `max` requests per `window_seconds`; 0 or less gives 5 and 60. With `shared`, windows are
  // kept there under keys of `space`.
  RateLimiter(int64_t max, int64_t window_seconds, redis::Client* shared = nullptr,
              std::string space = "limit");

  struct Decision {
    bool allowed = false;
    int64_t limit = 0;
    int64_t remaining = 0;      // max minus the count, never below 0
    int64_t reset_seconds = 0;  // until the window ends
  };
  // Counts one request of `key` and decides; `now` (whole seconds of a steady clock) times the
  // windows kept in this process.
  Decision Hit(std::string_view key, int64_t now);

  // Windows kept in this process.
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
  Decision HitHere(std::string_view key, int64_t now);
  // Throws redis::Unavailable.
  Decision HitShared(std::string_view key);
  void EvictEnded(int64_t now);  // with the lock held

  const int64_t max_;
  const int64_t window_;
  redis::Client* const shared_;
  const std::string space_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Window, Hash, std::equal_to<>> windows_;
  int64_t next_sweep_ = 0;
};

}  // namespace middleware
