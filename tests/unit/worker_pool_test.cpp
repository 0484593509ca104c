#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/executor.h"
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

namespace {

// A bounded executor takes a batch of jobs whole or not at all, and a drain runs what it can
// before its deadline, drops what never started and asks what runs to stop.
TEST(Executor, BoundedQueueAndDrain) {
  std::promise<void> started;
  std::atomic<int> ran{0}, dropped{0};
  // A job that counts itself when it runs and when it is dropped unrun.
  struct Counted {
    std::atomic<int>* dropped;
    bool ran = false;
    ~Counted() {
      if (!ran) ++*dropped;
    }
  };
  base::Executor executor(1, 2);
  const std::stop_token stop = executor.StopToken();
  executor.Post([&started, stop] {
    started.set_value();
    // Runs until the drain asks it to stop.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  });
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  auto job = [&] {
    auto counted = std::make_shared<Counted>(&dropped);
    return [&ran, counted] {
      counted->ran = true;
      ++ran;
    };
  };
  std::vector<base::Executor::Job> three = {job(), job(), job()};
  EXPECT_THROW(executor.Post(std::move(three)), base::Overloaded);
  EXPECT_EQ(dropped, 3);  // refused whole: destroyed unrun
  EXPECT_NO_THROW(executor.Post({job(), job()}));
  EXPECT_THROW(executor.Post(job()), base::Overloaded);
  EXPECT_EQ(executor.Snapshot().queued, 2u);

  const base::Executor::Drained drained =
      executor.Drain(std::chrono::steady_clock::now() + 100ms, 5s);
  EXPECT_EQ(drained.dropped, 2u);
  EXPECT_EQ(drained.stopped, 1u);
  EXPECT_EQ(drained.running, 0u);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 6);
  EXPECT_EQ(executor.Snapshot().threads, 0);
  EXPECT_THROW(executor.Post(job()), base::Overloaded);  // a drained executor takes nothing more

  // With time enough, a drain runs everything queued.
  base::Executor idle(2, 10);
  for (int i = 0; i < 10; ++i) idle.Post(job());
  const base::Executor::Drained all = idle.Drain(std::chrono::steady_clock::now() + kBound, 0ms);
  EXPECT_EQ(all.dropped + all.stopped, 0u);
  EXPECT_EQ(ran, 10);
}

}  // namespace
