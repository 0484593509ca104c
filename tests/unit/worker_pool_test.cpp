#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/http/worker_pool.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobAndJoins) {
  std::atomic<int> done{0};
  {
    http::WorkerPool pool(2, 4);
    for (int i = 0; i < 100; ++i) pool.Post([&] { ++done; });
    pool.Join();
  }
  EXPECT_EQ(done, 100);
}

TEST(WorkerPool, AJobWaitingOnAPeerDoesNotHoldUpTheOthers) {
  http::WorkerPool pool(1, 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> quick_ran;
  pool.Post([released] {
    const http::WorkerPool::Blocking waiting;
    released.wait();
  });
  pool.Post([&] { quick_ran.set_value(); });
  // The only worker is blocked; the pool lends another thread for the quick job.
  EXPECT_EQ(quick_ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.Snapshot().threads, 2);
  release.set_value();
  pool.Join();
}

TEST(WorkerPool, BlockingOutsideThePoolDoesNothing) {
  const http::WorkerPool::Blocking nothing;
  SUCCEED();
}

}  // namespace
