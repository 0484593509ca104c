#include "platform/base/gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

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

}  // namespace base
