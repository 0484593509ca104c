#include "modules/users/throttle.h"

#include <algorithm>

#include "platform/redis/redis.h"

namespace users {

namespace {
constexpr std::string_view kSpace = "signin";

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t IntegerOf(const redis::Reply& r) {
  if (r.type == redis::Reply::Type::kInteger) return r.integer;
  return r.type == redis::Reply::Type::kString ? std::strtoll(r.text.c_str(), nullptr, 10) : 0;
}
}  // namespace

FailureThrottle::FailureThrottle(int64_t free_failures, std::chrono::seconds window, redis::Client* shared)
    : free_failures_(std::max<int64_t>(1, free_failures)),
      window_(std::max(window, std::chrono::seconds(1))),
      shared_(shared) {}

bool FailureThrottle::UseShared() const { return shared_ && !shared_->Down(); }

// A key is a hash of its failures and the wall-clock time of the last, forgotten by the store a
// window after the last failure.
int64_t FailureThrottle::SharedWaitSeconds(std::string_view key) {
  const redis::Reply r = shared_->Run({"HMGET", shared_->Key(kSpace, key), "failures", "last"});
  if (r.type != redis::Reply::Type::kArray || r.elements.size() != 2 || r.elements[0].IsNil()) return 0;
  const int64_t failures = IntegerOf(r.elements[0]);
  const int64_t last_ms = IntegerOf(r.elements[1]);
  const int64_t until_ms = last_ms + std::chrono::milliseconds(Delay(failures)).count();
  const int64_t now_ms = WallMs();
  if (now_ms - last_ms >= std::chrono::milliseconds(window_).count() || until_ms <= now_ms) return 0;
  return (until_ms - now_ms + 999) / 1000;
}

void FailureThrottle::SharedFail(std::string_view key) {
  const std::string name = shared_->Key(kSpace, key);
  shared_->RunAll({{"HINCRBY", name, "failures", "1"},
                {"HSET", name, "last", std::to_string(WallMs())},
                {"PEXPIRE", name, std::to_string(std::chrono::milliseconds(window_).count())}});
}

std::chrono::seconds FailureThrottle::Delay(int64_t failures) const {
  if (failures < free_failures_) return std::chrono::seconds(0);
  const int64_t doublings = std::min<int64_t>(failures - free_failures_, 30);
  return std::min(std::chrono::seconds(int64_t{1} << doublings), window_);
}

int64_t FailureThrottle::WaitSeconds(std::string_view key, Clock::time_point now) {
  if (UseShared()) {
    try {
      return SharedWaitSeconds(key);
    } catch (const redis::Unavailable&) {
      // Counted here until the store answers again.
    }
  }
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
  if (UseShared()) {
    try {
      SharedFail(key);
      return;
    } catch (const redis::Unavailable&) {
    }
  }
  std::lock_guard lock(mutex_);
  Sweep(now);
  Entry& entry = entries_[std::string(key)];
  if (entry.failures > 0 && now - entry.last >= window_) entry.failures = 0;
  ++entry.failures;
  entry.last = now;
}

void FailureThrottle::Clear(std::string_view key) {
  if (UseShared()) {
    try {
      shared_->Run({"DEL", shared_->Key(kSpace, key)});
    } catch (const redis::Unavailable&) {
    }
  }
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
