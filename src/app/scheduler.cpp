#include "app/scheduler.h"

namespace app {

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !running_; });
  });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Scheduler::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace app
