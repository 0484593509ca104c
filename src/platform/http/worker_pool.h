// The threads that run what may block, handed over by fibers (base::Blocking): transactions on
// pooled database connections and file staging. Peer exchanges never come here: they wait on
// the event loop (base/transfer.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace http {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job);
  // Finishes the queued jobs, then stops every thread.
  void Join();

  struct Stats {
    int threads = 0;
    size_t queued = 0;
  };
  Stats Snapshot() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace http
