// A fixed set of threads that run jobs from one queue, in the order they came. The process has
// two: the worker pool, whose unbounded queue takes what fibers hand over to block on
// (http::WorkerPool), and the background executor the application owns, whose bounded queue takes
// work that outlives its request (an asynchronous upload). Every thread is joined: no job runs
// past the executor's life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace base {

class Executor {
 public:
  using Job = std::function<void()>;

  // `threads` run the jobs; at most `queue_limit` jobs wait for one (0: no bound).
  explicit Executor(int threads, size_t queue_limit = 0);
  // Join().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues every one of `jobs`, or none: throws base::Overloaded when they do not all fit in the
  // queue or the executor no longer takes work. Refused jobs are destroyed unrun, so what they
  // hold is let go of as when they end.
  void Post(std::vector<Job> jobs);
  void Post(Job job);

  // Stops taking jobs, runs every queued one, then ends the threads.
  void Join();

  struct Drained {
    size_t dropped = 0;  // queued jobs destroyed unrun at the deadline
    size_t stopped = 0;  // jobs running at the deadline, asked to stop
    size_t running = 0;  // of those, still running when Drain gave up on them
  };
  // Stops taking jobs and runs the queued ones until `deadline`. Then the jobs still queued are
  // destroyed unrun, the running ones are asked to stop (StopToken()) and waited for until
  // `deadline + grace`. Threads are joined once no job runs; a job still running then is joined
  // by Join() or the destructor.
  Drained Drain(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds grace);

  // Requested when a Drain ran out of time: a long job checks it and ends early, leaving things as
  // they were before it started.
  std::stop_token StopToken() const { return stop_.get_token(); }

  struct Stats {
    int threads = 0;     // threads that have not ended
    size_t queued = 0;   // jobs waiting for a thread
    size_t running = 0;  // jobs being run
  };
  Stats Snapshot() const;

 private:
  void Run();
  void JoinThreads();

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // a job came, or the threads are to end
  std::condition_variable settled_;  // a job or a thread ended
  std::deque<Job> jobs_;
  size_t queue_limit_;
  size_t running_ = 0;
  int live_threads_ = 0;
  bool accepting_ = true;
  bool ending_ = false;  // threads end once the queue is empty
  std::stop_source stop_;
  std::mutex join_mutex_;  // one caller joins the threads
  std::vector<std::thread> threads_;
};

}  // namespace base
