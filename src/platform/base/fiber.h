// The coroutine a request runs on. A request's handler, its services and repositories are plain
// sequential code, run on a stackful coroutine (a fiber) on the I/O thread that owns the
// connection. Code that would wait (for the database, a peer, a disk) asks Fiber::Current():
// on a fiber the wait suspends it and the thread serves other requests meanwhile; anywhere
// else (background threads, start-up, tools, tests) the code simply blocks as it always could.
// Peer exchanges wait through base::Perform (base/transfer.h).
//
// A fiber only ever runs on the thread that started it, so thread-local state stays sound
// across a suspension.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

class TransferLoop;

// A file descriptor watched by the event loop of the fiber that made the watch.
class FdWatch {
 public:
  virtual ~FdWatch() = default;
  // Suspends the calling fiber until the descriptor is readable (or writable); false when the
  // watch failed (the descriptor was closed or errored) or `limit` passed first.
  virtual bool WaitReadable(std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  virtual bool WaitWritable(std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
};

class Fiber {
 public:
  virtual ~Fiber() = default;

  // The fiber running on the calling thread, or nullptr.
  static Fiber* Current();

  // Runs `work` on the pool of threads that may block, suspending this fiber until it is done;
  // what `work` throws is thrown here.
  virtual void Offload(const std::function<void()>& work) = 0;

  // Lets the work already waiting on this thread run, then goes on.
  virtual void Yield() = 0;

  // Suspends until Unpark() (from code on the same thread); returns at once when Unpark() came
  // first since the last Park().
  virtual void Park() = 0;
  virtual void Unpark() = 0;

  // Watches `fd` on this fiber's event loop. The watch never closes the descriptor; it must be
  // destroyed on this fiber's thread, before the descriptor is closed.
  virtual std::unique_ptr<FdWatch> Watch(int fd) = 0;

  // The peer transfers this fiber's event loop drives (base/transfer.h).
  virtual TransferLoop& Transfers() = 0;

  // What this fiber serves, as a fatal-signal report names it: set once when it starts, read
  // from a signal handler, so a fixed buffer and never anything that allocates.
  void Describe(std::string_view method, std::string_view target, std::string_view request_id);
  const char* Description() const { return description_; }
  std::string_view RequestId() const { return {request_id_, request_id_size_}; }

 protected:
  // Marks the calling thread as running `fiber` (nullptr: no fiber) until the scope ends.
  class Running {
   public:
    explicit Running(Fiber* fiber);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Fiber* previous_;
  };

 private:
  char description_[256] = "";
  char request_id_[24] = "";
  size_t request_id_size_ = 0;
};

// Runs `work`, which may block (a peer's reply, a file, a transaction), where blocking harms no
// one: on the blocking pool when called from a fiber, right here otherwise. Gives what `work`
// returns; throws what it throws.
template <class F>
auto Blocking(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  Fiber* fiber = Fiber::Current();
  if (!fiber) return work();
  if constexpr (std::is_void_v<R>) {
    fiber->Offload([&] { work(); });
  } else {
    std::optional<R> out;
    fiber->Offload([&] { out.emplace(work()); });
    return std::move(*out);
  }
}

}  // namespace base
