/*
 * Runs the hooks on a separate phase thread, so the caller can stop waiting once the limit passes.
 * Start moves started_ up through hooks_ and stopping moves it back down, so it marks the hooks
 * still to be stopped. Joining one phase before the next begins keeps two threads from changing it
 * at once.
 */
#include "app/lifecycle.h"

#include <cstdlib>
#include <memory>

namespace app {

Lifecycle::~Lifecycle() {
  // RunWithin joins a phase that ends in time, so a joinable thread here is one that overran.
  if (!phase_.joinable()) return;
  if (phase_result_.valid() &&
      phase_result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A phase that overran still runs on what is being destroyed, and may never end: the
    // process ends here rather than wait for it or let it run on.
    log_.Error().Err("context deadline exceeded").Msg("ending with a phase still running");
    logging::Flush();
    std::_Exit(1);
  }
  phase_.join();
}

bool Lifecycle::RunWithin(std::chrono::seconds limit, std::function<bool()> work, bool& timed_out) {
  // Assigning to phase_ while it is still joinable would terminate the process.
  if (phase_.joinable()) phase_.join();  // the phase before, which may have overrun
  std::packaged_task<bool()> task(std::move(work));
  phase_result_ = task.get_future();
  phase_ = std::thread(std::move(task));
  if (phase_result_.wait_for(limit) != std::future_status::ready) {
    timed_out = true;
    return false;
  }
  timed_out = false;
  phase_.join();
  return phase_result_.get();
}

bool Lifecycle::Start(std::chrono::seconds limit) {
  bool timed_out = false;
  const bool ok = RunWithin(
      limit,
      [this] {
        // The count passes a hook once it succeeds or has no on_start: if the third throws,
        // started_ stays 2 and its on_stop is not run.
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
  // After a timeout the phase thread may still be changing started_, so stopping here waits for a
  // phase that was joined.
  if (!timed_out) StopStarted();
  return false;
}

bool Lifecycle::StopStarted() {
  bool ok = true;
  while (started_ > 0) {
    // Counting down before the call means a hook that throws is not stopped twice, and earlier
    // ones still get their turn.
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
