// A bound on how many callers are inside a stretch of work at once (heavy work whose memory grows
// with each one running). A caller past the bound waits for a place: a fiber suspends, so its
// thread serves other requests meanwhile and no pool thread is held; anything else blocks. Places
// are handed over in the order they were asked for, to callers on any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// One caller at a time per key: work the first caller does for everyone asking the same thing (a
// picture made, a result computed). Others asking meanwhile wait, then find it done. Keys nobody
// holds or waits for take no memory.
class OnePerKey {
 public:
  OnePerKey() = default;
  OnePerKey(const OnePerKey&) = delete;
  OnePerKey& operator=(const OnePerKey&) = delete;

  // The key's turn, held until it is destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class OnePerKey;
    Pass(OnePerKey* owner, std::string key);
    OnePerKey* owner_;
    std::string key_;
    std::optional<Gate::Pass> turn_;
  };

  // Waits for the key's turn (as Gate::Enter waits).
  [[nodiscard]] Pass Enter(std::string key);

 private:
  struct Entry {
    Gate gate{1};
    size_t users = 0;  // holding or waiting
  };
  void Release(const std::string& key);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // nodes stay put while in use
};

}  // namespace base
