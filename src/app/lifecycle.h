// Start and stop hooks run in order, each phase within its time limit.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"

namespace app {

struct Hook {
  std::string name;
  std::function<void()> on_start;
  std::function<void()> on_stop;
};

class Lifecycle {
 public:
  explicit Lifecycle(logging::Logger log) : log_(log) {}
  // Joins the last phase; when it overran and still runs, ends the process.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  void Append(Hook hook) { hooks_.push_back(std::move(hook)); }

  // Runs the start hooks in order. When one fails or the phase passes `limit`, the hooks that
  // already ran are stopped in reverse order and false is returned.
  bool Start(std::chrono::seconds limit);
  // Runs the stop hooks of started hooks in reverse order; false when one failed or the phase
  // passed `limit`.
  bool Stop(std::chrono::seconds limit);

 private:
  bool StopStarted();
  // Runs `work` on the phase's own thread and waits at most `limit`; a phase that overruns is
  // abandoned to the caller, which then ends the process.
  bool RunWithin(std::chrono::seconds limit, std::function<bool()> work, bool& timed_out);

  logging::Logger log_;
  std::vector<Hook> hooks_;
  size_t started_ = 0;
  std::thread phase_;
  std::future<bool> phase_result_;
};

}  // namespace app
