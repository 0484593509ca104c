// Exchanges with peers through libcurl (the object store, the identity server, mail) that wait
// without holding a thread: on a fiber, the event loop of the fiber's thread drives the transfer
// (libcurl's multi-socket interface) and the fiber suspends meanwhile; anywhere else (background
// threads, start-up, tools, tests) the transfer simply blocks its thread.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Fiber;

// The transfers one event loop drives; every call comes from the loop's own thread.
class TransferLoop {
 public:
  virtual ~TransferLoop() = default;
  // Starts `easy`. `done` runs on the loop's thread, outside any fiber, with the result when the
  // transfer ends, unless Stop came first; so do the callbacks `easy` was given.
  virtual void Start(CURL* easy, std::function<void(CURLcode)> done) = 0;
  // Takes `easy` out of the loop, whether it ended or not.
  virtual void Stop(CURL* easy) = 0;
};

// One transfer under way, for a caller that reads or writes as it goes (a streamed object).
class Transfer {
 public:
  // Starts the transfer `easy` is set up for. `easy` must outlive this.
  explicit Transfer(CURL* easy);
  // Stops the transfer if it has not ended.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool Done() const { return done_; }
  CURLcode Result() const { return result_; }

  // Waits until the transfer's callbacks call Wake, or it ends. Off a fiber it may also come
  // back after a second with nothing new: callers wait in a loop on their own condition.
  void Wait();
  // Called from the transfer's callbacks when they produced what a Wait is waiting for.
  void Wake();

 private:
  void Step();  // off a fiber: moves the transfer on with what the network has

  CURL* const easy_;
  TransferLoop* loop_ = nullptr;  // on a fiber: the loop that drives it
  CURLM* multi_ = nullptr;        // off a fiber: its own multi handle
  Fiber* waiting_ = nullptr;      // the fiber in Wait, if any
  bool woken_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// Several transfers under way at once, each taken back as it ends.
class TransferSet {
 public:
  TransferSet();
  // Stops the transfers still under way.
  ~TransferSet();
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  // Starts the transfer `easy` is set up for. `easy` must outlive its part in the set.
  void Add(CURL* easy);
  size_t Running() const { return running_; }
  // Waits until one of the transfers ends and gives it with its result; {nullptr, CURLE_OK}
  // when none is under way.
  std::pair<CURL*, CURLcode> Next();

 private:
  TransferLoop* loop_ = nullptr;  // on a fiber: the loop that drives them
  CURLM* multi_ = nullptr;        // off a fiber: a multi handle of the set's own
  Fiber* waiting_ = nullptr;      // the fiber in Next, if any
  size_t running_ = 0;
  std::vector<CURL*> started_;    // on the loop, until they end
  std::deque<std::pair<CURL*, CURLcode>> ended_;
};

// Runs the transfer `easy` is set up for to its end and gives its result.
CURLcode Perform(CURL* easy);

// How an exchange with a peer is set up, whichever the peer.
struct PeerSettings {
  const char* protocols = "http,https";  // the only schemes the handle may use
  bool verify_peer = true;               // the peer's certificate and name, over TLS
  std::string ca_file;                   // the certificates to trust instead of the system's
  long connect_timeout_ms = 0;           // 0: libcurl's own
  long timeout_ms = 0;                   // the whole exchange; 0: none
  long stall_seconds = 0;                // fails a transfer that moves no byte this long; 0: none
};

struct CurlHandleDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

// Makes libcurl ready for the process, once; a peer client calls it when it is made, before its
// threads may use libcurl (NewPeerHandle calls it too).
void PreparePeerTransfers();

// A handle for one exchange with a peer, set up as every peer client needs it: libcurl made
// ready once for the process, no signals, only `settings.protocols`, TLS peers verified (unless
// told otherwise), the timeouts, and libcurl's error text written to `error` (CURL_ERROR_SIZE
// bytes, which must outlive the handle). Null when libcurl cannot make one.
CurlHandle NewPeerHandle(const PeerSettings& settings, char* error);

}  // namespace base
