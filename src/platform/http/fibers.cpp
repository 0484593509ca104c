/*
 * Lets a request's code block in appearance while its event loop thread goes on serving others.
 * Each blocking call suspends the coroutine on an Asio operation: a descriptor wait, a job on the
 * worker pool, a post to the loop, or a timer cancelled by Unpark. Completion comes back through
 * the loop's executor, so the fiber continues there. The stack allocator below recycles stacks
 * through a thread-local list and, once measuring is on, paints them to find how deep fibers go.
 */
#include "platform/http/fibers.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "platform/http/worker_pool.h"
#include "platform/log/logger.h"

namespace http {
namespace net = boost::asio;

namespace {

// A descriptor owned by someone else (a database connection), watched on one loop.
class LoopFdWatch final : public base::FdWatch {
 public:
  LoopFdWatch(const net::any_io_executor& executor, int fd) : descriptor_(executor, fd), fd_(fd) {}
  ~LoopFdWatch() override { descriptor_.release(); }  // the owner closes it

  // True means the descriptor is ready, false that the limit passed or the wait failed. Hang-up
  // and error conditions count as ready, so the caller's next read or write reports them.
  bool WaitReadable(std::optional<std::chrono::milliseconds> limit) override {
    return Wait(POLLIN, net::posix::stream_descriptor::wait_read, limit);
  }
  bool WaitWritable(std::optional<std::chrono::milliseconds> limit) override {
    return Wait(POLLOUT, net::posix::stream_descriptor::wait_write, limit);
  }

 private:
  bool Wait(short events, net::posix::stream_descriptor::wait_type type,
            std::optional<std::chrono::milliseconds> limit) {
    // The loop reports a change of readiness: what is ready already is seen here.
    pollfd p{fd_, events, 0};
    // The zero timeout keeps this poll from blocking the loop.
    if (poll(&p, 1, 0) > 0) return (p.revents & POLLNVAL) == 0;
    // The unchecked cast requires that the caller is running inside a LoopFiber.
    auto* fiber = static_cast<LoopFiber*>(base::Fiber::Current());
    boost::system::error_code ec;
    // A limit cancels the wait when it passes first; `waiting` tells a timer that fires late
    // (its handler already queued when the descriptor woke us) that the wait is over.
    auto waiting = std::make_shared<bool>(true);
    std::optional<net::steady_timer> timer;
    if (limit) {
      timer.emplace(descriptor_.get_executor(), *limit);
      timer->async_wait([this, waiting](const boost::system::error_code& fired) {
        // A cancelled timer arrives with an error set. One that had already expired arrives
        // without, perhaps after this object is gone, so `waiting` is shared and tested before
        // `descriptor_` is touched.
        if (!fired && *waiting) descriptor_.cancel();
      });
    }
    // Binding `ec` turns a cancelled wait into an error code instead of an exception thrown
    // through the fiber.
    fiber->Suspend([&](net::yield_context& yield) { descriptor_.async_wait(type, yield[ec]); });
    *waiting = false;
    if (timer) timer->cancel();
    return !ec;
  }

  net::posix::stream_descriptor descriptor_;
  const int fd_;
};

// Free stacks of this thread's ended fibers, given back to the system when the thread ends.
struct FreeStacks {
  // With stacks of 256 KiB, 64 of them hold about 16 MiB of address space per thread.
  static constexpr size_t kKept = 64;
  std::vector<boost::context::stack_context> stacks;
  ~FreeStacks() {
    boost::context::protected_fixedsize_stack system(FiberStacks::kSize);
    for (auto& stack : stacks) system.deallocate(stack);
  }
};
thread_local FreeStacks free_stacks;

std::atomic<bool> measuring{false};
std::atomic<size_t> deepest_use{0};
constexpr uint64_t kPaint = 0x5a5aa5a55a5aa5a5ULL;

// The painted stacks of this thread's fibers, so a fiber can find its own.
thread_local std::vector<boost::context::stack_context> painted;

// The usable bytes of a stack, lowest first: below them lies the guard page.
std::span<uint64_t> Usable(const boost::context::stack_context& stack) {
  // `stack.size` includes the guard page, which must not be touched. With 4096-byte pages and a
  // size of 266240, 262144 bytes remain, or 32768 words.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* top = static_cast<char*>(stack.sp);
  char* bottom = top - stack.size + page;
  return {reinterpret_cast<uint64_t*>(bottom), (stack.size - page) / sizeof(uint64_t)};
}

// Overwrites the whole usable stack, so it may run only before a fiber starts on it.
void Paint(const boost::context::stack_context& stack) {
  const std::span<uint64_t> words = Usable(stack);
  std::fill(words.begin(), words.end(), kPaint);
}

// The bytes used from the top down to the lowest word that lost its paint.
void Measure(const boost::context::stack_context& stack) {
  const std::span<uint64_t> words = Usable(stack);
  if (words.empty() || words.front() != kPaint) return;  // never painted (or ran through: it faulted)
  size_t untouched = 0;
  while (untouched < words.size() && words[untouched] == kPaint) ++untouched;
  // With 32768 words of which the lowest 30000 are untouched, 2768 words or 22144 bytes were used.
  const size_t used = (words.size() - untouched) * sizeof(uint64_t);
  size_t seen = deepest_use.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has recorded an
  // equal or deeper use.
  while (used > seen && !deepest_use.compare_exchange_weak(seen, used, std::memory_order_relaxed)) {
  }
}

}  // namespace

// `park_` takes its executor from the member `yield_`, since the parameter is already moved from;
// `yield_` must therefore stay declared before `park_`.
LoopFiber::LoopFiber(net::yield_context yield, WorkerPool& blocking, base::TransferLoop& transfers,
                     std::string label)
    : label_(std::move(label)),
      yield_(std::move(yield)),
      blocking_(blocking),
      transfers_(transfers),
      park_(yield_.get_executor()) {}

#ifndef NDEBUG
void LoopFiber::EndSlice() {
  constexpr auto kLongSlice = std::chrono::milliseconds(5);
  const auto ran = std::chrono::steady_clock::now() - slice_started_;
  if (ran > kLongSlice) {
    logging::Default()
        .Warn()
        .Str("route", label_)
        .Int("ran_us", std::chrono::duration_cast<std::chrono::microseconds>(ran).count())
        .Msg("a handler held its I/O thread without suspending");
  }
}
#endif

// The worker may use `work` and `error` by reference because this frame stays alive on the
// suspended stack until the worker's post resumes it.
void LoopFiber::Offload(const std::function<void()>& work) {
  std::exception_ptr error;
  Suspend([&](net::yield_context& yield) {
    net::async_initiate<net::yield_context, void()>(
        [&](auto handler) {
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          const net::any_io_executor loop = yield_.get_executor();
          blocking_.Post([&work, &error, resume, loop] {
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            // Resuming directly here would continue the fiber on the worker thread; posting brings
            // it back to its loop.
            net::post(loop, [resume] { std::move (*resume)(); });
          });
        },
        yield);
  });
  if (error) std::rethrow_exception(error);
}

void LoopFiber::Yield() {
  Suspend([](net::yield_context& yield) { net::post(yield); });
}

// Wakeups do not add up: two Unpark calls before a Park let that one return at once, and the next
// Park suspends.
void LoopFiber::Park() {
  if (!unparked_) {
    // The timer is set never to expire, so Unpark's cancel is what ends the wait; the resulting
    // error is the normal wakeup and is ignored.
    park_.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    Suspend([&](net::yield_context& yield) { park_.async_wait(yield[ec]); });
  }
  unparked_ = false;
}

// Setting the flag keeps a wakeup that comes before Park, when there is no wait to cancel. Neither
// flag nor timer is synchronized, so call this on the fiber's loop thread.
void LoopFiber::Unpark() {
  unparked_ = true;
  park_.cancel();
}

std::unique_ptr<base::FdWatch> LoopFiber::Watch(int fd) {
  return std::make_unique<LoopFdWatch>(yield_.get_executor(), fd);
}

boost::context::stack_context FiberStacks::allocate() {
  boost::context::stack_context stack;
  if (!free_stacks.stacks.empty()) {
    stack = free_stacks.stacks.back();
    free_stacks.stacks.pop_back();
  } else {
    stack = boost::context::protected_fixedsize_stack(kSize).allocate();
  }
  if (measuring.load(std::memory_order_relaxed)) {
    // A reused stack still carries its last fiber's traces and needs fresh paint, or they would
    // count as this fiber's use.
    Paint(stack);
    painted.push_back(stack);
  }
  return stack;
}

void FiberStacks::deallocate(boost::context::stack_context& stack) {
  if (measuring.load(std::memory_order_relaxed)) {
    // Has to come before the stack is reused or unmapped, while its paint can still be read.
    Measure(stack);
    std::erase_if(painted, [&](const boost::context::stack_context& s) { return s.sp == stack.sp; });
  }
  if (free_stacks.stacks.size() < FreeStacks::kKept) {
    free_stacks.stacks.push_back(stack);
    return;
  }
  boost::context::protected_fixedsize_stack(kSize).deallocate(stack);
}

// Stacks handed out before this call carry no paint from it, so turn it on before starting the
// fibers to be measured.
void FiberStacks::MeasureUse() { measuring.store(true, std::memory_order_relaxed); }

size_t FiberStacks::DeepestUse() { return deepest_use.load(std::memory_order_relaxed); }

void FiberStacks::MeasureThisFiber() {
  if (!measuring.load(std::memory_order_relaxed)) return;
  // The address of this local lies on the running stack, which identifies the matching entry in
  // `painted`.
  const char here = 0;
  for (const boost::context::stack_context& stack : painted) {
    const auto* top = static_cast<const char*>(stack.sp);
    if (&here < top && &here >= top - stack.size) return Measure(stack);
  }
}

}  // namespace http
