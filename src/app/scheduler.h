// The job scheduler started and stopped with the application. It works in UTC and has no jobs
// yet; its thread idles until it is stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace app {

class Scheduler {
 public:
  ~Scheduler() { Stop(); }
  void Start();
  void Stop();
  bool Running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
};

}  // namespace app
