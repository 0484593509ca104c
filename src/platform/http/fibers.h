// The fibers requests run on (see base/fiber.h), on Boost.Asio's stackful coroutines: each on
// the event loop of the connection it serves, so it always resumes on the thread that owns
// that connection. Only the server includes this header.
#pragma once

#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/fiber.h"
#include "platform/base/transfer.h"

namespace http {

class WorkerPool;

class LoopFiber final : public base::Fiber {
 public:
  // `label` names the work in logs (the request's method and target).
  LoopFiber(boost::asio::yield_context yield, WorkerPool& blocking, base::TransferLoop& transfers, std::string label);

  void Offload(const std::function<void()>& work) override;
  void Yield() override;
  void Park() override;
  void Unpark() override;
  std::unique_ptr<base::FdWatch> Watch(int fd) override;
  base::TransferLoop& Transfers() override { return transfers_; }

  // Runs `work` as this fiber: the thread counts it as the current one meanwhile.
  template <class F>
  auto Run(F&& work) {
    const Running on(this);
    BeginSlice();
    auto result = work();
    EndSlice();
    return result;
  }

  // Suspends on `wait(yield)`, an asynchronous operation given this fiber's yield context; no
  // fiber counts as current on the thread until it resumes.
  template <class W>
  void Suspend(W&& wait) {
    EndSlice();
    {
      const Running off(nullptr);
      wait(yield_);
    }
    BeginSlice();
  }

 private:
  // A debug build times each stretch the fiber runs without suspending: one longer than a few
  // milliseconds holds up every other request of the thread, and is logged with its label.
#ifdef NDEBUG
  void BeginSlice() {}
  void EndSlice() {}
#else
  void BeginSlice() { slice_started_ = std::chrono::steady_clock::now(); }
  void EndSlice();
  std::chrono::steady_clock::time_point slice_started_;
#endif
  const std::string label_;
  boost::asio::yield_context yield_;
  WorkerPool& blocking_;
  base::TransferLoop& transfers_;
  boost::asio::steady_timer park_;
  bool unparked_ = false;
};

// Fiber stacks (Boost.Context's stack allocator concept): 256 KiB each with a guard page below,
// so an overflow faults instead of writing over a neighbour. Stacks of ended fibers are kept
// per thread and reused, sparing the system calls of a fresh one per request.
class FiberStacks {
 public:
  static constexpr size_t kSize = 256 * 1024;
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack);

  // Stack use, measured for tests: once on (for the rest of the process), each stack is painted
  // before a fiber runs on it and read back when the fiber ends, and the deepest use of any
  // fiber is kept. Off by default, where it costs one flag read per fiber.
  static void MeasureUse();
  static size_t DeepestUse();  // bytes
  // Called by a fiber as its work ends (its stack may be given back well after): counts how deep
  // it went.
  static void MeasureThisFiber();
};

}  // namespace http
