// The job scheduler started and stopped with the application. It works in UTC; modules hand it
// their jobs (none unless switched on), and its one thread runs each when it is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/logger.h"
#include "platform/resource/module.h"

namespace app {

class Scheduler {
 public:
  ~Scheduler() { Stop(); }
  // Jobs are added before Start.
  void Add(resource::Job job);
  void Start();
  void Stop();
  bool Running() const;

 private:
  struct Entry {
    resource::Job job;
    std::chrono::steady_clock::time_point next;
  };
  void Loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::vector<Entry> entries_;
  bool running_ = false;
};

}  // namespace app
