#include "modules/users/throttle.h"

#include <algorithm>

namespace users {

FailureThrottle::FailureThrottle(int64_t free_failures, std::chrono::seconds window)
    : free_failures_(std::max<int64_t>(1, free_failures)), window_(std::max(window, std::chrono::seconds(1))) {}

std::chrono::seconds FailureThrottle::Delay(int64_t failures) const {
  if (failures < free_failures_) return std::chrono::seconds(0);
  const int64_t doublings = std::min<int64_t>(failures - free_failures_, 30);
  return std::min(std::chrono::seconds(int64_t{1} << doublings), window_);
}

int64_t FailureThrottle::WaitSeconds(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return 0;
  if (now - it->second.last >= window_) {
    entries_.erase(it);
    return 0;
  }
  const auto until = it->second.last + Delay(it->second.failures);
  if (until <= now) return 0;
  // Rounded up: a client that waits exactly this long may try.
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

void FailureThrottle::Fail(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Sweep(now);
  Entry& entry = entries_[std::string(key)];
  if (entry.failures > 0 && now - entry.last >= window_) entry.failures = 0;
  ++entry.failures;
  entry.last = now;
}

void FailureThrottle::Clear(std::string_view key) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(key));
}

void FailureThrottle::Sweep(Clock::time_point now) {
  // Forgotten keys go once a window, so guessing with ever new names cannot grow the table
  // without bound for longer than that.
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.last >= window_; });
}

}  // namespace users
