#include "platform/base/gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/base/fiber.h"

namespace base {

namespace {

// Takes the wake-up; false while none has come.
bool Woken(int fd) {
  uint64_t count = 0;
  return read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

// Blocks the thread until `fd` is readable.
void PollReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Gate::Pass Gate::Enter() {
  int fd = -1;
  {
    const std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      return Pass(this);
    }
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    waiting_.push_back(fd);
  }
  // Leave hands this caller its place and then writes the descriptor, which stays open until
  // the wake-up is taken.
  if (Fiber* fiber = Fiber::Current()) {
    const auto watch = fiber->Watch(fd);
    while (!Woken(fd))
      if (!watch->WaitReadable()) PollReadable(fd);
  } else {
    while (!Woken(fd)) PollReadable(fd);
  }
  close(fd);
  return Pass(this);
}

void Gate::Leave() {
  const std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  const int fd = waiting_.front();
  waiting_.pop_front();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

OnePerKey::Pass::Pass(OnePerKey* owner, std::string key) : owner_(owner), key_(std::move(key)) {}

OnePerKey::Pass::Pass(Pass&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)), turn_(std::move(other.turn_)) {
  other.owner_ = nullptr;
  other.turn_.reset();
}

OnePerKey::Pass::~Pass() {
  turn_.reset();
  if (owner_) owner_->Release(key_);
}

OnePerKey::Pass OnePerKey::Enter(std::string key) {
  Entry* entry = nullptr;
  {
    const std::lock_guard lock(mutex_);
    entry = &entries_[key];
    ++entry->users;
  }
  Pass pass(this, std::move(key));  // releases the entry if the wait throws
  pass.turn_.emplace(entry->gate.Enter());
  return pass;
}

void OnePerKey::Release(const std::string& key) {
  const std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end() && --it->second.users == 0) entries_.erase(it);
}

}  // namespace base
