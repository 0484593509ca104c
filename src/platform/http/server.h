// The HTTP/1.1 server: connection coroutines on I/O threads, handlers on fibers on the same
// threads, what may block on a worker pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "platform/http/worker_pool.h"

namespace http {

struct ServerOptions {
  std::string name;                       // the Server header
  std::chrono::seconds idle_timeout{0};   // 0: keep-alive connections never time out
  // A reply (or one chunk of a streamed reply) that the client does not take within this time
  // closes the connection, so a client that sends and never reads cannot hold it.
  std::chrono::seconds write_timeout{30};
  size_t body_limit = 4 * 1024 * 1024;
  size_t header_limit = 8192;             // request line and headers
  int io_threads = 1;
  int worker_threads = 8;                 // run what may block (base::Blocking from a fiber)
  // Requests each I/O thread handles at once; past this an overload is answered 503 with
  // Retry-After instead of making every client of the thread wait longer.
  size_t queue_limit = 1024;
  bool reuse_port = false;                // several processes share one address (pre-forking)
  // What one client address may hold at once (0: no bound): open connections, and body bytes
  // of its requests being read or handled. Past either the server answers 503 with
  // Retry-After and closes the connection.
  size_t client_connections = 0;
  size_t client_body_bytes = 0;
  // Proxies whose forwarding headers name the client (TrustedProxies' list); a request's address
  // is then the client's. An entry that is no address or network stops the server's start.
  std::string trusted_proxies;

  // The most a connection holds of what it has read and not yet parsed: a whole head, or a
  // chunk line or trailer of a chunked body, with room for one read after it. The body limit
  // counts only chunk data, so without this bound a chunk line or trailer that never ends would
  // grow the buffer until the idle timeout; past it the request is refused (400).
  size_t ReadBufferLimit() const { return header_limit + 64 * 1024; }
};

class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` ("host:port", IPv4; an empty host means all interfaces) and starts serving
  // in background threads. Throws std::runtime_error when the address cannot be bound.
  void Start(const std::string& address);
  // Stops accepting, lets requests in flight finish and closes idle connections. Returns false
  // when connections were still busy at the deadline.
  bool Shutdown(std::chrono::milliseconds timeout);
  // While unavailable every request is answered 503 with Retry-After (and its connection
  // closed), so nothing is served before the application is ready, e.g. while its schema is
  // being migrated. Available from construction unless told otherwise.
  void SetAvailable(bool available);
  uint16_t Port() const;
  const ServerOptions& Options() const;
  // Its worker pool's threads and queued jobs.
  WorkerPool::Stats Workers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
