/*
 * Runs posted jobs on detached threads that share one queue under one mutex. Join lets the queue
 * drain, then waits until the thread count reaches zero, since detached threads cannot be joined
 * singly.
 */
#include "platform/http/worker_pool.h"

#include <thread>

namespace http {

WorkerPool::WorkerPool(int threads) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < threads; ++i) {
    ++threads_;
    std::thread([this] { Run(); }).detach();
  }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and nothing left to do
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs unlocked, so other threads can post and take work meanwhile; the lock is
    // retaken before the queue is read again.
    lock.unlock();
    job();
    lock.lock();
  }
  --threads_;
  finished_.notify_all();
}

void WorkerPool::Join() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  finished_.wait(lock, [this] { return threads_ == 0; });
}

WorkerPool::Stats WorkerPool::Snapshot() const {
  std::lock_guard lock(mutex_);
  return Stats{threads_, jobs_.size()};
}

}  // namespace http
