#include "platform/middleware/limiter.h"

#include <mutex>

#include "platform/redis/redis.h"

namespace middleware {

RateLimiter::RateLimiter(int64_t max, int64_t window_seconds, redis::Client* shared, std::string space)
    : max_(max > 0 ? max : 5),
      window_(window_seconds > 0 ? window_seconds : 60),
      shared_(shared),
      space_(std::move(space)) {}

RateLimiter::Decision RateLimiter::Hit(std::string_view key, int64_t now) {
  if (shared_ && !shared_->Down()) {
    try {
      return HitShared(key);
    } catch (const redis::Unavailable&) {
      // Counted here until the store answers again (the client logs the outage).
    }
  }
  return HitHere(key, now);
}

RateLimiter::Decision RateLimiter::HitShared(std::string_view key) {
  const std::string name = shared_->Key(space_, key);
  const std::string window_ms = std::to_string(window_ * 1000);
  // The window starts with the first request (SET ... NX keeps a running one); INCR keeps the
  // expiry. One round trip.
  std::vector<redis::Reply> replies =
      shared_->RunAll({{"SET", name, "0", "PX", window_ms, "NX"}, {"INCR", name}, {"PTTL", name}});
  for (const redis::Reply& reply : replies) {
    if (reply.IsError()) throw redis::Unavailable("the store refused: " + reply.text);
  }
  int64_t left_ms = replies[2].integer;
  if (left_ms < 0) {
    // The window ended between SET and INCR, which made a key without expiry: give it one.
    shared_->Run({"PEXPIRE", name, window_ms});
    left_ms = window_ * 1000;
  }
  const int64_t count = replies[1].integer;
  Decision d;
  d.limit = max_;
  d.allowed = count <= max_;
  d.remaining = count >= max_ ? 0 : max_ - count;
  d.reset_seconds = (left_ms + 999) / 1000;
  return d;
}

RateLimiter::Decision RateLimiter::HitHere(std::string_view key, int64_t now) {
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
