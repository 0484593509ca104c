// The threads that run what may block, handed over by fibers (base::Blocking): transactions on
// pooled database connections, peer calls (object store, identity server, mail), files. A peer
// client that waits on a slow peer says so through the base::PeerWait it was given
// (WorkerPool::PeerWaiter()), and the pool lends another thread for its duration so the other
// blocking work keeps moving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/peer_wait.h"

namespace http {

class WorkerPool {
 public:
  // `threads` run jobs at all times; up to `max_extra` more stand in for blocked ones.
  WorkerPool(int threads, int max_extra);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job);
  // Finishes the queued jobs, then stops every thread.
  void Join();

  // The PeerWait to give peer clients: a wait that begins on a pool thread does not count that
  // thread as free to run jobs, and the pool starts a stand-in when too few are free. On any
  // other thread (tests, start-up, tools) it does nothing.
  static base::PeerWait& PeerWaiter();

  struct Stats {
    int threads = 0;
    int blocked = 0;
    size_t queued = 0;
  };
  Stats Snapshot() const;

 private:
  friend class PoolWaiter;
  void Run(bool extra);
  void StartThread(bool extra);  // with mutex_ held

  const int core_;
  const int max_extra_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
  int blocked_ = 0;
  bool stopping_ = false;
};

}  // namespace http
