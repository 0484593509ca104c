/*
 * Drives one loopback TCP connection by hand, for tests that need control below an HTTP client.
 * Receive appends whatever arrives to buffer_ and the readers take from there, so bytes left over
 * after one response are the start of the next. Connect also works alone and then leaves its
 * socket to the caller.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace support {

RawConnection::RawConnection(uint16_t port, Options options) : fd_(Connect(port, options.receive_buffer)) {
  if (fd_ < 0) throw std::runtime_error("connect failed");
  // The timeout bounds each recv, not a whole response: a server that keeps sending a little can
  // hold a reader longer.
  timeval tv{static_cast<time_t>(options.receive_timeout.count()), 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() { close(fd_); }

int RawConnection::Connect(uint16_t port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, so the window the server sees is the small one.
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

HttpReply RawConnection::ReadResponse() {
  HttpReply reply;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (Receive() <= 0) return reply;
  std::istringstream head(buffer_.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (!line.starts_with("HTTP/1.1 ")) return reply;
  // Stays 0 without a Content-Length, and the body is then empty.
  size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  const size_t body_start = head_end + 4;
  while (buffer_.size() < body_start + length)
    if (Receive() <= 0) return reply;
  // Set last, so an early return never carries a status even when headers were read. "HTTP/1.1 "
  // is nine characters, so "HTTP/1.1 200 OK" gives "200".
  reply.status = std::stoi(buffer_.substr(9, 3));
  reply.body = buffer_.substr(body_start, length);
  buffer_.erase(0, body_start + length);
  return reply;
}

// Bytes still buffered make this false without a read. recv gives 0 for an orderly close, but -1
// for a timeout or a reset.
bool RawConnection::ClosedByServer() { return buffer_.empty() && Receive() == 0; }

std::string RawConnection::ReadRest() {
  while (Receive() > 0) {
  }
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

long RawConnection::Receive() {
  char chunk[16384];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
  return n;
}

}  // namespace support
