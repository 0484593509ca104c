#include "platform/http/worker_pool.h"

namespace http {
namespace {

// Extra threads that find nothing to do for this long go away.
constexpr std::chrono::seconds kExtraIdle{10};

thread_local WorkerPool* current_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(int threads, int max_extra) : core_(threads), max_extra_(max_extra) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < core_; ++i) StartThread(false);
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::StartThread(bool extra) {
  ++threads_;
  std::thread([this, extra] { Run(extra); }).detach();
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::Run(bool extra) {
  current_pool = this;
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool woke = true;
    if (extra) {
      woke = wake_.wait_for(lock, kExtraIdle, [this] { return stopping_ || !jobs_.empty(); });
    } else {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    }
    --idle_;
    // An extra thread leaves once it has found nothing to do for a while.
    if (jobs_.empty() && (stopping_ || !woke)) break;
    if (jobs_.empty()) continue;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --threads_;
  finished_.notify_all();
}

void WorkerPool::Join() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  finished_.wait(lock, [this] { return threads_ == 0; });
}

WorkerPool::Stats WorkerPool::Snapshot() const {
  std::lock_guard lock(mutex_);
  return Stats{threads_, blocked_, jobs_.size()};
}

// Finds the pool of the calling thread, so peer clients never need to know about it.
class PoolWaiter final : public base::PeerWait {
 public:
  void BeginWait() override {
    WorkerPool* pool = current_pool;
    if (!pool) return;
    std::lock_guard lock(pool->mutex_);
    ++pool->blocked_;
    // Keep as many threads free to run jobs as the pool was made with.
    const int free = pool->threads_ - pool->blocked_;
    if (free < pool->core_ && pool->threads_ < pool->core_ + pool->max_extra_ && !pool->stopping_)
      pool->StartThread(true);
  }
  void EndWait() override {
    WorkerPool* pool = current_pool;
    if (!pool) return;
    std::lock_guard lock(pool->mutex_);
    --pool->blocked_;
  }
};

base::PeerWait& WorkerPool::PeerWaiter() {
  static PoolWaiter waiter;
  return waiter;
}

}  // namespace http
