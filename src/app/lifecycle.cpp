#include "app/lifecycle.h"

#include <future>
#include <memory>
#include <thread>

namespace app {
namespace {

// Runs `work` on its own thread and waits at most `limit`. A phase that overruns is abandoned:
// the process ends soon after, so the thread is detached rather than joined.
bool RunWithin(std::chrono::seconds limit, std::function<bool()> work, bool& timed_out) {
  auto task = std::make_shared<std::packaged_task<bool()>>(std::move(work));
  std::future<bool> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    timed_out = true;
    return false;
  }
  timed_out = false;
  return result.get();
}

}  // namespace

bool Lifecycle::Start(std::chrono::seconds limit) {
  bool timed_out = false;
  const bool ok = RunWithin(
      limit,
      [this] {
        for (; started_ < hooks_.size(); ++started_) {
          const Hook& hook = hooks_[started_];
          if (!hook.on_start) continue;
          log_.Info().Str("callee", hook.name).Msg("OnStart hook executing");
          try {
            hook.on_start();
          } catch (const std::exception& e) {
            log_.Error().Str("callee", hook.name).Err(e.what()).Msg("OnStart hook failed");
            return false;
          }
          log_.Info().Str("callee", hook.name).Msg("OnStart hook executed");
        }
        return true;
      },
      timed_out);
  if (ok) {
    log_.Info().Msg("started");
    return true;
  }
  log_.Error().Err(timed_out ? "context deadline exceeded" : "start hook failed").Msg("start failed");
  if (!timed_out) StopStarted();
  return false;
}

bool Lifecycle::StopStarted() {
  bool ok = true;
  while (started_ > 0) {
    const Hook& hook = hooks_[--started_];
    if (!hook.on_stop) continue;
    log_.Info().Str("callee", hook.name).Msg("OnStop hook executing");
    try {
      hook.on_stop();
      log_.Info().Str("callee", hook.name).Msg("OnStop hook executed");
    } catch (const std::exception& e) {
      log_.Error().Str("callee", hook.name).Err(e.what()).Msg("OnStop hook failed");
      ok = false;
    }
  }
  return ok;
}

bool Lifecycle::Stop(std::chrono::seconds limit) {
  bool timed_out = false;
  const bool ok = RunWithin(limit, [this] { return StopStarted(); }, timed_out);
  if (!ok) log_.Error().Err(timed_out ? "context deadline exceeded" : "stop hook failed").Msg("stop failed");
  return ok;
}

}  // namespace app
