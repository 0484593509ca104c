#include "platform/middleware/limiter.h"

#include <mutex>

namespace middleware {

RateLimiter::RateLimiter(int64_t max, int64_t window_seconds)
    : max_(max > 0 ? max : 5), window_(window_seconds > 0 ? window_seconds : 60) {}

RateLimiter::Decision RateLimiter::Hit(std::string_view key, int64_t now) {
  Window current;
  {
    std::unique_lock lock(mutex_);
    // Windows that have ended are dropped once per window length, so the table holds only
    // the clients seen during roughly the last two windows, however many addresses call.
    if (now >= next_sweep_) EvictEnded(now);
    auto it = windows_.find(key);
    if (it == windows_.end()) it = windows_.emplace(std::string(key), Window{}).first;
    Window& w = it->second;
    if (w.count == 0 || now >= w.end) {
      w.end = now + window_;
      w.count = 0;
    }
    ++w.count;  // refused requests count too
    current = w;
  }
  Decision d;
  d.limit = max_;
  d.allowed = current.count <= max_;
  d.remaining = current.count >= max_ ? 0 : max_ - current.count;
  d.reset_seconds = current.end - now;
  return d;
}

void RateLimiter::EvictEnded(int64_t now) {
  std::erase_if(windows_, [now](const auto& entry) { return now >= entry.second.end; });
  next_sweep_ = now + window_;
}

size_t RateLimiter::Keys() const {
  std::shared_lock lock(mutex_);
  return windows_.size();
}

}  // namespace middleware
