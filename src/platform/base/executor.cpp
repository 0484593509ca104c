/*
 * Runs queued jobs on a fixed set of threads, with one mutex guarding the queue, the counters and
 * the flags. Post adds jobs and signals wake_; Run takes them from the front and signals settled_
 * after each one, which is what Drain waits on. Join and Drain both close the queue for good, and
 * the threads leave once it is empty.
 */
#include "platform/base/executor.h"

#include <utility>

#include "platform/base/errors.h"

namespace base {

Executor::Executor(int threads, size_t queue_limit) : queue_limit_(queue_limit) {
  threads_.reserve(static_cast<size_t>(threads));
  try {
    for (int i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(mutex_);
        // Counted before the thread starts, since Run takes the count down itself when it ends.
        ++live_threads_;
      }
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (...) {
        std::lock_guard lock(mutex_);
        --live_threads_;
        throw;
      }
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // ends the process, so the threads already started are joined here.
    Join();
    throw;
  }
}

Executor::~Executor() { Join(); }

void Executor::Post(std::vector<Job> jobs) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) throw Overloaded("Service Unavailable: the server is stopping");
    // Jobs already running do not count: with a limit of 10 and 8 waiting, a batch of 3 is refused
    // whole.
    if (queue_limit_ > 0 && jobs_.size() + jobs.size() > queue_limit_)
      throw Overloaded("Service Unavailable: too much background work queued");
    for (Job& job : jobs) jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void Executor::Post(Job job) {
  std::vector<Job> one;
  one.push_back(std::move(job));
  Post(std::move(one));
}

void Executor::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // ending, and nothing left to do
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the process.
    }
    // Destroyed while the mutex is free, so a destructor that posts or takes a snapshot cannot
    // deadlock.
    job = nullptr;  // what the job holds goes before it counts as ended
    lock.lock();
    --running_;
    settled_.notify_all();
  }
  --live_threads_;
  settled_.notify_all();
}

void Executor::JoinThreads() {
  std::lock_guard join(join_mutex_);
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void Executor::Join() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    ending_ = true;
  }
  wake_.notify_all();
  JoinThreads();
}

Executor::Drained Executor::Drain(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds grace) {
  Drained out;
  std::deque<Job> dropped;
  {
    std::unique_lock lock(mutex_);
    accepting_ = false;
    ending_ = true;
    wake_.notify_all();
    const auto idle = [this] { return jobs_.empty() && running_ == 0; };
    if (!settled_.wait_until(lock, deadline, idle)) {
      // Emptying the queue also lets each thread leave as soon as its current job returns.
      dropped.swap(jobs_);
      out.dropped = dropped.size();
      out.stopped = running_;
      stop_.request_stop();
      settled_.wait_until(lock, deadline + grace, [this] { return running_ == 0; });
      out.running = running_;
    }
  }
  dropped.clear();  // outside the lock: what the jobs hold may take a while to let go of
  // Joining with a job still running would block past the grace period.
  if (out.running == 0) JoinThreads();
  return out;
}

Executor::Stats Executor::Snapshot() const {
  std::lock_guard lock(mutex_);
  return Stats{live_threads_, jobs_.size(), running_};
}

}  // namespace base
