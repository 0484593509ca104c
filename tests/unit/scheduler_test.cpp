// The application's scheduler runs the jobs modules hand it, and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/scheduler.h"

namespace {

// One process alone: every lease is granted.
struct AlwaysGranted : app::Leases {
  bool Take(const std::string&, std::chrono::milliseconds) override { return true; }
};

TEST(Scheduler, RunsEachJobWhenDueUntilStoppedAndSurvivesAFailingJob) {
  AlwaysGranted leases;
  app::Scheduler scheduler(leases);
  std::promise<void> ran_twice;
  std::atomic<int> runs{0};
  std::atomic<int> failures{0};
  scheduler.Add({"count", std::chrono::seconds(0), [&] {
                   // Exactly the second run fulfils the promise; setting it again on a later run
                   // would throw.
                   if (++runs == 2) ran_twice.set_value();
                 }});
  scheduler.Add({"fail", std::chrono::seconds(0), [&] {
                   ++failures;
                   throw std::runtime_error("boom");
                 }});
  scheduler.Start();
  // EXPECT is used so that Stop is always reached: the jobs hold references to locals that are
  // destroyed before the scheduler.
  EXPECT_EQ(ran_twice.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  scheduler.Stop();
  EXPECT_FALSE(scheduler.Running());
  EXPECT_GE(failures.load(), 1);
  const int after_stop = runs.load();
  // With an interval of zero, a job still being run would almost surely raise the count during
  // this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), after_stop);
}

TEST(Scheduler, WithoutJobsItIdlesAndStops) {
  AlwaysGranted leases;
  app::Scheduler scheduler(leases);
  scheduler.Start();
  // Having no jobs must not end the scheduler by itself; only Stop does.
  EXPECT_TRUE(scheduler.Running());
  scheduler.Stop();
  EXPECT_FALSE(scheduler.Running());
}

}  // namespace
