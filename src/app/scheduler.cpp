/*
 * Runs periodic jobs on one background thread. Add queues a job with its first due time, Start
 * launches Loop, and Loop repeatedly sleeps until the earliest entry is due, takes its lease and
 * runs it. mutex_ guards entries_ and running_ and is released while a job runs; Stop clears
 * running_, wakes the thread and joins it.
 */
#include "app/scheduler.h"

#include <algorithm>

namespace app {

void Scheduler::Add(resource::Job job) {
  std::lock_guard lock(mutex_);
  const auto first = std::chrono::steady_clock::now() + job.first.value_or(job.every);
  entries_.push_back(Entry{std::move(job), first});
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Loop() {
  std::unique_lock lock(mutex_);
  while (running_) {
    if (entries_.empty()) {
      wake_.wait(lock, [this] { return !running_; });
      break;
    }
    auto due = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.next < b.next; });
    if (wake_.wait_until(lock, due->next, [this] { return !running_; })) break;
    if (std::chrono::steady_clock::now() < due->next) continue;
    resource::Job& job = due->job;
    // Set before the run and counted from now: with a 60 s period, a run lasting 150 s is followed
    // by one late run, not by two.
    due->next = std::chrono::steady_clock::now() + job.every;
    lock.unlock();
    if (!Leased(job)) {
      lock.lock();
      continue;
    }
    try {
      job.run();
    } catch (const std::exception& e) {
      logging::Default().Error().Err(e.what()).Str("job", job.name).Msg("a scheduled job failed");
    }
    lock.lock();
  }
}

std::chrono::milliseconds Scheduler::LeaseTerm(std::chrono::seconds every) {
  // Converted to milliseconds before the division, so short periods keep their fraction: 1 s gives
  // 1000 * 9 / 10 = 900 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(every) * 9 / 10;
}

bool Scheduler::Leased(const resource::Job& job) {
  try {
    if (leases_.Take(job.name, LeaseTerm(job.every))) return true;
    logging::Default().Debug().Str("job", job.name).Msg("a scheduled job is run by another process this time");
  } catch (const std::exception& e) {
    // Never run without the lease: another process may hold it.
    logging::Default().Warn().Err(e.what()).Str("job", job.name)
        .Msg("the lease of a scheduled job could not be taken; this run is skipped");
  }
  return false;
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  // Joined without the lock, since Loop must retake mutex_ to finish.
  if (thread_.joinable()) thread_.join();
}

bool Scheduler::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace app
