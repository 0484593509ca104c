// Start and stop hooks run in order, each phase within its time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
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
  void Append(Hook hook) { hooks_.push_back(std::move(hook)); }

  // Runs the start hooks in order. When one fails or the phase passes `limit`, the hooks that
  // already ran are stopped in reverse order and false is returned.
  bool Start(std::chrono::seconds limit);
  // Runs the stop hooks of started hooks in reverse order; false when one failed or the phase
  // passed `limit`.
  bool Stop(std::chrono::seconds limit);

 private:
  bool StopStarted();
  logging::Logger log_;
  std::vector<Hook> hooks_;
  size_t started_ = 0;
};

}  // namespace app
