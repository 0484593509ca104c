/*
 * Drives libcurl transfers from an asio loop, so that many can run without a thread each. libcurl
 * says through two callbacks which sockets and what timeout to wait for; the loop's waits then
 * report readiness or expiry back to it, which may change what it asks for next. After each such
 * turn the finished transfers are collected and their callbacks called. The maps and the libcurl
 * handle are shared without a lock, so calls from outside must not overlap the loop's handlers.
 */
#include "platform/http/transfers.h"

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <unordered_map>

namespace http {
namespace net = boost::asio;

namespace {

using WaitType = net::posix::stream_descriptor::wait_type;

class LoopTransfers final : public base::TransferLoop {
 public:
  explicit LoopTransfers(net::io_context& loop) : loop_(loop), timer_(loop), multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("cannot create an HTTP client");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Transfers still running are detached without their callbacks being called; the easy handles
  // are not freed here.
  ~LoopTransfers() override {
    for (auto& [easy, done] : running_) curl_multi_remove_handle(multi_, easy);
    curl_multi_cleanup(multi_);  // tells of the sockets it closes, while the map still stands
  }

  // Only registers the transfer: adding it makes libcurl set a timer, and the expiry of that
  // begins the work. When adding fails this throws and `done` is not called.
  void Start(CURL* easy, std::function<void(CURLcode)> done) override {
    running_.emplace(easy, std::move(done));
    const CURLMcode added = curl_multi_add_handle(multi_, easy);
    if (added != CURLM_OK) {
      running_.erase(easy);
      throw std::runtime_error(curl_multi_strerror(added));
    }
  }

  // The callback of a stopped transfer is never called. A handle that has already finished is no
  // longer in the map, so stopping it does nothing.
  void Stop(CURL* easy) override {
    if (running_.erase(easy)) curl_multi_remove_handle(multi_, easy);
  }

 private:
  // A socket libcurl asked the loop to watch. libcurl owns and closes it, and says so
  // (CURL_POLL_REMOVE) before it does: the watch lets go of it then.
  struct Socket {
    Socket(net::io_context& loop, curl_socket_t fd) : descriptor(loop, fd), fd(fd) {}
    ~Socket() { Forget(); }
    void Forget() {
      // Gives up the descriptor without closing it; otherwise its destructor would close a socket
      // that libcurl owns.
      if (!forgotten) descriptor.release();  // also ends the waits under way
      forgotten = true;
    }
    net::posix::stream_descriptor descriptor;
    const curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false;  // a wait is under way
    bool forgotten = false;
  };

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<LoopTransfers*>(self)->Watch(fd, what);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    static_cast<LoopTransfers*>(self)->Schedule(timeout_ms);
    return 0;
  }

  void Watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets_.end()) {
        it->second->Forget();
        // Waits under way hold their own reference, so the Socket lives until their handlers have
        // run. If the same fd number comes back it gets a new Socket, and late handlers of the old
        // one see `forgotten`.
        sockets_.erase(it);
      }
      return;
    }
    if (it == sockets_.end()) it = sockets_.emplace(fd, std::make_shared<Socket>(loop_, fd)).first;
    it->second->wanted = what;
    Arm(it->second);
  }

  // Keeps at most one wait per direction. With both directions wanted and `reading` already set,
  // only the write wait is started.
  void Arm(const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      WaitFor(socket, WaitType::wait_read);
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      WaitFor(socket, WaitType::wait_write);
    }
  }

  void WaitFor(const std::shared_ptr<Socket>& socket, WaitType type) {
    // The loop reports changes of readiness: what is ready already is looked at first.
    pollfd p{socket->fd, static_cast<short>(type == WaitType::wait_read ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, 0) > 0) {
      // Posted, not called: this may run inside a libcurl callback, from which libcurl must not be
      // entered again.
      net::post(loop_, [this, socket, type] { Ready(socket, type, {}); });
      return;
    }
    socket->descriptor.async_wait(type, [this, socket, type](boost::system::error_code ec) { Ready(socket, type, ec); });
  }

  void Ready(const std::shared_ptr<Socket>& socket, WaitType type, boost::system::error_code ec) {
    const bool read = type == WaitType::wait_read;
    (read ? socket->reading : socket->writing) = false;
    if (socket->forgotten || ec == net::error::operation_aborted) return;
    if (!(socket->wanted & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // no longer asked for
    Act(socket->fd, ec ? CURL_CSELECT_ERR : read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    // Each wait fires once, so it is renewed here, unless libcurl dropped the socket during the
    // call.
    if (!socket->forgotten) Arm(socket);
  }

  void Schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
    // nothing. A timeout of 0 still goes through the loop.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void Act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    // Ended transfers are told last, once libcurl is done with this turn.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied out first, as the message does not survive removing the handle.
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      std::function<void(CURLcode)> done = std::move(it->second);
      // Erased before the call, so `done` may start or stop transfers, even with the same handle.
      running_.erase(it);
      done(result);
    }
  }

  net::io_context& loop_;
  net::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::function<void(CURLcode)>> running_;
};

}  // namespace

// The result keeps a reference to `loop`, which must outlive it.
std::unique_ptr<base::TransferLoop> NewLoopTransfers(net::io_context& loop) {
  return std::make_unique<LoopTransfers>(loop);
}

}  // namespace http
