// Password guessing, slowed down. A try is counted when it starts (tries still in flight count),
// in one atomic step for three keys: the client address, the username, and the username from
// that address. Past a free allowance within the window, each further try must wait after the
// last failure: 1 s, then twice as long each time, never more than the window. The address's
// count holds back every try from that address; the username's count holds back only addresses
// that have tried that username themselves within the window, so strangers' failures never stop
// its owner signing in from an address of their own. Kept in the store the server processes
// share when there is one (one script per step, timed by the processes' wall clocks); otherwise,
// and while it cannot be reached, in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/log/logger.h"

namespace redis {
class Client;
}

namespace users {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  SignInThrottle(int64_t free_tries, std::chrono::seconds window, redis::Client* shared = nullptr,
                 logging::Logger log = logging::Default());

  // A try that was admitted and counted. Unless told otherwise it ends as no try at all (the
  // identity server could not be reached): it gives back its count.
  class Try {
   public:
    Try(Try&& other) noexcept;
    Try& operator=(Try&&) = delete;
    ~Try();
    // A wrong password: the try stays counted, and the wait runs from now.
    void Failed();
    // The right password: the username's counts are cleared, the address's try given back.
    void Succeeded();

   private:
    friend class SignInThrottle;
    enum class Outcome { kFailed, kSucceeded, kAbandoned };
    Try(SignInThrottle* throttle, std::string username, std::string address, bool shared)
        : throttle_(throttle),
          username_(std::move(username)),
          address_(std::move(address)),
          shared_(shared) {}
    void End(Outcome outcome);

    SignInThrottle* throttle_;
    std::string username_, address_;
    bool shared_;  // counted in the shared store (else in this process)
  };

  // A try of `username` from `address`: admitted and counted, or the seconds it must wait first
  // (nothing counted).
  struct Admission {
    std::optional<Try> admitted;
    int64_t wait_seconds = 0;
  };
  Admission Begin(std::string_view username, std::string_view address,
                  Clock::time_point now = Clock::now());

 private:
  struct Keys {
    std::string address, user, pair;
  };
  Keys KeysOf(std::string_view username, std::string_view address) const;
  struct Counts {
    int64_t failures = 0;
    int64_t in_flight = 0;
    Clock::time_point last{};  // the last failure
  };
  // Milliseconds a key with these counts must still wait; 0 when it may try.
  int64_t WaitMs(const Counts& counts, Clock::time_point now) const;
  // The wait after `failures` failures; zero within the free allowance.
  std::chrono::milliseconds Delay(int64_t failures) const;
  bool UseShared() const;

  // Each throws redis::Unavailable.
  int64_t SharedBegin(const Keys& keys);
  void SharedEnd(const Keys& keys, Try::Outcome outcome, int64_t& address_failures,
                 int64_t& user_failures);
  int64_t LocalBegin(const Keys& keys, Clock::time_point now);
  void LocalEnd(const Keys& keys, Try::Outcome outcome, int64_t& address_failures,
                int64_t& user_failures);
  void End(const Try& t, Try::Outcome outcome);
  void Sweep(Clock::time_point now);  // with the lock held

  const int64_t free_tries_;
  const std::chrono::seconds window_;
  redis::Client* const shared_;
  logging::Logger log_;
  std::mutex mutex_;
  std::unordered_map<std::string, Counts> counts_;
  Clock::time_point next_sweep_{};
};

}  // namespace users
