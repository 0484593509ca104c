// A peer made slow: a TCP relay on loopback to another local port that passes what clients send
// at a fixed rate (replies pass at once), so a test can act between the first and the last byte
// of an upload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

class SlowRelay {
 public:
  SlowRelay(uint16_t target_port, size_t bytes_per_second);
  ~SlowRelay();
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void Accept();
  void Relay(int client);

  const uint16_t target_port_;
  const size_t bytes_per_second_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace support
