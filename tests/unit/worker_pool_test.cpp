#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/base/peer_wait.h"
#include "platform/http/worker_pool.h"

namespace {

using namespace std::chrono_literals;

// Every wait below is bounded: a pool that fails to stand in must fail the test, not hang it.
constexpr auto kBound = 10s;

template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, JoinFinishesTheQueuedJobsBeforeStopping) {
  // Declared before the pool so they outlive its threads whatever the test's outcome.
  std::promise<void> started, gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> done{0};
  http::WorkerPool pool(1, 0);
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

TEST(WorkerPool, AWaitOnAPeerGetsAStandInAndIsCountedOnlyWhileItLasts) {
  struct Seen {
    bool second_ran = false;
    http::WorkerPool::Stats during, after;
  };
  std::promise<void> second_ran;
  std::shared_future<void> second = second_ran.get_future().share();
  std::promise<Seen> seen;
  // One thread only: the second job can run only on the stand-in the wait brings.
  http::WorkerPool pool(1, 4);
  pool.Post([&pool, &seen, second] {
    Seen s;
    {
      const base::WaitingOnPeer waiting(http::WorkerPool::PeerWaiter());
      s.second_ran = second.wait_for(kBound) == std::future_status::ready;
      s.during = pool.Snapshot();
    }
    s.after = pool.Snapshot();
    seen.set_value(s);
  });
  pool.Post([&second_ran] { second_ran.set_value(); });

  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(2 * kBound), std::future_status::ready);
  const Seen s = result.get();
  EXPECT_TRUE(s.second_ran) << "the second job waited for the first one's peer";
  EXPECT_EQ(s.during.threads, 2);
  EXPECT_EQ(s.during.blocked, 1);
  EXPECT_EQ(s.after.blocked, 0);
  pool.Join();
  EXPECT_EQ(pool.Snapshot().blocked, 0);
}

TEST(WorkerPool, StandInsStopAtTheConfiguredLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<bool> last_ran{false};
  http::WorkerPool pool(1, 1);
  const auto wait_on_peer = [&waiting, released] {
    const base::WaitingOnPeer guard(http::WorkerPool::PeerWaiter());
    ++waiting;
    released.wait_for(kBound);
  };
  pool.Post(wait_on_peer);
  pool.Post(wait_on_peer);  // runs on the one stand-in allowed
  pool.Post([&last_ran] { last_ran = true; });

  ASSERT_TRUE(WaitUntil([&] { return waiting == 2; }));
  const auto full = pool.Snapshot();
  EXPECT_EQ(full.threads, 2);
  EXPECT_EQ(full.blocked, 2);
  EXPECT_EQ(full.queued, 1u);
  EXPECT_FALSE(last_ran);

  release.set_value();
  pool.Join();
  EXPECT_TRUE(last_ran);
}

TEST(WorkerPool, AWaitOffThePoolsThreadsLeavesEveryPoolAlone) {
  http::WorkerPool pool(2, 4);
  const auto before = pool.Snapshot();
  {
    const base::WaitingOnPeer waiting(http::WorkerPool::PeerWaiter());
    const auto during = pool.Snapshot();
    EXPECT_EQ(during.threads, before.threads);
    EXPECT_EQ(during.blocked, 0);
  }
  const auto after = pool.Snapshot();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.blocked, 0);

  // Nor does a wait on another pool's thread.
  std::promise<void> done;
  http::WorkerPool other(1, 4);
  other.Post([&done] {
    const base::WaitingOnPeer waiting(http::WorkerPool::PeerWaiter());
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  other.Join();
  EXPECT_EQ(pool.Snapshot().threads, before.threads);
  EXPECT_EQ(pool.Snapshot().blocked, 0);
}

}  // namespace
