// A bound on how many callers are inside a stretch of work at once (heavy work whose memory grows
// with each one running). A caller past the bound waits for a place: a fiber suspends, so its
// thread serves other requests meanwhile and no pool thread is held; anything else blocks. Places
// are handed over in the order they were asked for, to callers on any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace base {

class Gate {
 public:
  explicit Gate(size_t places) : free_(places) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place held until it is destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->Leave();
    }

   private:
    friend class Gate;
    explicit Pass(Gate* gate) : gate_(gate) {}
    Gate* gate_;
  };

  // Waits for a place. Throws std::system_error when no wake-up descriptor can be made.
  [[nodiscard]] Pass Enter();

 private:
  void Leave();

  std::mutex mutex_;
  size_t free_;
  std::deque<int> waiting_;  // the wake-up descriptor (an eventfd) of each waiting caller, in order
};

}  // namespace base
