// The job scheduler started and stopped with the application. It works in UTC; modules hand it
// their jobs (none unless switched on), and its one thread runs each when it is due.
//
// Several processes may share one database, each with its own scheduler: before each run a job's
// lease is taken, so that in each period one process runs the job and the others skip it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"
#include "platform/resource/module.h"

namespace app {

// Who runs a job this period.
class Leases {
 public:
  virtual ~Leases() = default;
  // Takes the lease of the job named `job` for `term` when nobody holds it: true when the lease
  // is now this process's, false when it is held (by another process, or by this one from its
  // previous run). Throws when it cannot tell, and the run is then skipped.
  virtual bool Take(const std::string& job, std::chrono::milliseconds term) = 0;
};

class Scheduler {
 public:
  explicit Scheduler(Leases& leases) : leases_(leases) {}
  ~Scheduler() { Stop(); }
  // Jobs are added before Start.
  void Add(resource::Job job);
  void Start();
  void Stop();
  bool Running() const;

  // How long a run's lease lasts: somewhat less than the period, so that the next tick (of any
  // process) finds it ended, and a process that died holds it no longer than one period.
  static std::chrono::milliseconds LeaseTerm(std::chrono::seconds every);

 private:
  struct Entry {
    resource::Job job;
    std::chrono::steady_clock::time_point next;
  };
  void Loop();
  // Whether this process runs `job` now: its lease taken; skipped (and logged) otherwise.
  bool Leased(const resource::Job& job);

  Leases& leases_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::vector<Entry> entries_;
  bool running_ = false;
};

}  // namespace app
