/*
 * Forwards TCP connections from a loopback port to a target port and holds back only the client's
 * direction. One thread accepts, and each client gets a thread that moves bytes both ways until a
 * side closes or the relay stops. The destructor raises stopping_, which the loops check, and
 * joins the threads.
 */
#include "support/slow_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/raw_connection.h"

namespace support {
namespace {

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SlowRelay::SlowRelay(uint16_t target_port, size_t bytes_per_second)
    : target_port_(target_port), bytes_per_second_(bytes_per_second) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel chooses one at bind and getsockname writes it back into
  // addr.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener_);
    throw std::runtime_error("the relay cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

SlowRelay::~SlowRelay() {
  stopping_ = true;
  // Wakes an acceptor blocked in accept, which would not look at stopping_ otherwise. After the
  // join nothing adds to threads_, so the loop below needs no lock.
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  for (std::thread& t : threads_) t.join();  // each notices the stop within its poll interval
}

void SlowRelay::Accept() {
  while (!stopping_) {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (stopping_) {
      close(client);
      break;
    }
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client] { Relay(client); });
  }
}

void SlowRelay::Relay(int client) {
  const int upstream = RawConnection::Connect(target_port_);
  if (upstream < 0) {
    close(client);
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  size_t passed = 0;  // bytes sent upstream
  char buffer[16 * 1024];
  bool open = true;
  while (open && !stopping_) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Total allowed since the start, plus 1024 so the first pass can already send. At 10000 bytes
    // per second this is 6024 after 0.5 s; with 6000 passed, 24 more may go.
    const size_t allowed =
        static_cast<size_t>(seconds * static_cast<double>(bytes_per_second_)) + 1024;
    const size_t budget = allowed > passed ? allowed - passed : 0;
    // Without budget the client is not polled for input, so its bytes wait in the socket buffers
    // and TCP slows the sender. The 20 ms timeout brings the loop back to recompute the budget and
    // see stopping_.
    pollfd fds[2] = {{upstream, POLLIN, 0},
                     {client, static_cast<short>(budget > 0 ? POLLIN : 0), 0}};
    if (poll(fds, 2, 20) < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
      open = n > 0 && SendAll(client, buffer, static_cast<size_t>(n));
    }
    if (open && budget > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = recv(client, buffer, std::min(sizeof buffer, budget), 0);
      open = n > 0 && SendAll(upstream, buffer, static_cast<size_t>(n));
      if (open) passed += static_cast<size_t>(n);
    }
  }
  close(upstream);
  close(client);
}

}  // namespace support
