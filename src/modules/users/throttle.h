// Sign-in guessing, slowed down: failures are counted per key (a username, a client address)
// and, past a free allowance, every further try must wait longer. Kept in the store the server
// processes share when there is one (timed by the wall clock there, so processes agree);
// otherwise, and while it cannot be reached, in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace redis {
class Client;
}

namespace users {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // `free_failures` within `window` cost nothing; the next must wait 1 s after the last failure,
  // and each one after that twice as long, never more than `window`. A key's count is
  // forgotten `window` after its last failure.
  FailureThrottle(int64_t free_failures, std::chrono::seconds window, redis::Client* shared = nullptr);

  // Seconds `key` must still wait before its next try; 0 when it may try now. `now` times what
  // is kept in this process.
  int64_t WaitSeconds(std::string_view key, Clock::time_point now = Clock::now());
  // A failed try of `key`.
  void Fail(std::string_view key, Clock::time_point now = Clock::now());
  // Forgets `key` (a successful sign-in).
  void Clear(std::string_view key);

 private:
  // The shared versions; each throws redis::Unavailable.
  int64_t SharedWaitSeconds(std::string_view key);
  void SharedFail(std::string_view key);
  bool UseShared() const;

  struct Entry {
    int64_t failures = 0;
    Clock::time_point last;
  };
  // The wait after `failures` failures; zero within the free allowance.
  std::chrono::seconds Delay(int64_t failures) const;
  void Sweep(Clock::time_point now);  // with the lock held

  const int64_t free_failures_;
  const std::chrono::seconds window_;
  redis::Client* const shared_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point next_sweep_{};
};

}  // namespace users
