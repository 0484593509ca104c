// One client connection driven a byte at a time: requests that arrive in pieces, malformed
// framing, clients that never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace support {

class RawConnection {
 public:
  struct Options {
    std::chrono::seconds receive_timeout{15};
    int receive_buffer = 0;  // bytes; 0 keeps the system's default
  };
  explicit RawConnection(uint16_t port) : RawConnection(port, Options{}) {}
  RawConnection(uint16_t port, Options options);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // A connected socket, or -1 when nothing accepts connections on the port.
  static int Connect(uint16_t port, int receive_buffer = 0);

  bool Send(std::string_view bytes);
  // One whole response (an interim "100 Continue" counts as one): the head and as many body
  // bytes as its Content-Length announces. Status 0 when the connection closed, was reset or
  // went quiet before that.
  HttpReply ReadResponse();
  // True when the server closes its end with nothing more to say (not when it merely goes quiet).
  bool ClosedByServer();
  // Everything that arrives until the server closes, resets or goes quiet.
  std::string ReadRest();

 private:
  long Receive();

  int fd_;
  std::string buffer_;
};

}  // namespace support
