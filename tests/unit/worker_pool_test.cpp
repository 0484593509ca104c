#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/http/worker_pool.h"

namespace {

using namespace std::chrono_literals;

// Every wait below is bounded: a pool that fails must fail the test, not hang it.
constexpr auto kBound = 10s;

TEST(WorkerPool, JoinFinishesTheQueuedJobsBeforeStopping) {
  // Declared before the pool so they outlive its threads whatever the test's outcome.
  std::promise<void> started, gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> done{0};
  http::WorkerPool pool(1);
  pool.Post([&started, opened] {
    started.set_value();
    opened.wait_for(kBound);
  });
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  for (int i = 0; i < 100; ++i) pool.Post([&] { ++done; });
  ASSERT_EQ(pool.Snapshot().queued, 100u);

  // Open the gate only once Join has most likely begun, so the jobs are still queued when the
  // pool is told to stop. Opening it early can only make the test weaker, never fail it.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(50ms);
    gate.set_value();
  });
  pool.Join();
  opener.join();

  EXPECT_EQ(done, 100);
  const auto after = pool.Snapshot();
  EXPECT_EQ(after.threads, 0);
  EXPECT_EQ(after.queued, 0u);
}

}  // namespace
