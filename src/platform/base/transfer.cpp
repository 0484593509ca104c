/*
 * Runs libcurl transfers so that a fiber suspends while it waits and a plain thread blocks. Where
 * a Transfer or TransferSet is constructed decides its mode for life: on a fiber the event loop
 * drives it and reports the end through a callback; elsewhere it owns a multi handle that moves
 * only while Wait or Next runs. In loop mode the callback records the result and unparks the
 * fiber.
 */
#include "platform/base/transfer.h"

#include <mutex>
#include <stdexcept>

#include "platform/base/fiber.h"

namespace base {
namespace {

// Off any event loop, transfers run on a multi handle of their own.
CURLM* NewMulti() {
  CURLM* multi = curl_multi_init();
  if (!multi) throw std::runtime_error("cannot create an HTTP client");
  return multi;
}

// Moves the transfers of `multi` on with what the network has; `ended(easy, result)` hears of
// each that ended.
template <class F>
void Step(CURLM* multi, F&& ended) {
  int running = 0;
  const CURLMcode moved = curl_multi_perform(multi, &running);
  if (moved != CURLM_OK) throw std::runtime_error(curl_multi_strerror(moved));
  int left = 0;
  // The handle and result go to `ended` by value, because removing the handle from the multi, as
  // TransferSet::Next does, invalidates `msg`.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) ended(msg->easy_handle, msg->data.result);
  }
}

// Waits up to a second for the network to have something for `multi`.
void Poll(CURLM* multi) {
  const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  if (polled != CURLM_OK) throw std::runtime_error(curl_multi_strerror(polled));
}

// The fiber waiting on transfers its loop drives: they are only ever waited on from there.
Fiber& WaitingFiber() {
  Fiber* fiber = Fiber::Current();
  if (!fiber) throw std::logic_error("transfers driven by an event loop waited on outside a fiber");
  return *fiber;
}

}  // namespace

Transfer::Transfer(CURL* easy) : easy_(easy) {
  if (Fiber* fiber = Fiber::Current()) {
    loop_ = &fiber->Transfers();
    // The callback holds `this`, so the destructor must Stop a transfer that has not ended;
    // otherwise its end would write to a destroyed object.
    loop_->Start(easy_, [this](CURLcode result) {
      done_ = true;
      result_ = result;
      Wake();
    });
    return;
  }
  multi_ = NewMulti();
  curl_multi_add_handle(multi_, easy_);  // moved on by the first Wait
}

Transfer::~Transfer() {
  if (loop_) {
    if (!done_) loop_->Stop(easy_);
    return;
  }
  curl_multi_remove_handle(multi_, easy_);
  curl_multi_cleanup(multi_);
}

void Transfer::Wait() {
  if (done_) return;
  // This path parks without looking at `woken_`, so a Wake that came before the Wait does not
  // shorten it: callers check their own condition first.
  if (loop_) {
    waiting_ = &WaitingFiber();
    waiting_->Park();
    waiting_ = nullptr;
    return;
  }
  // Cleared before Step, whose callbacks may call Wake; a wake or an end seen there skips the
  // poll, which could otherwise sleep for a second with data already at hand.
  woken_ = false;
  Step();
  if (woken_ || done_) return;
  Poll(multi_);
  Step();
}

void Transfer::Wake() {
  woken_ = true;
  if (waiting_) waiting_->Unpark();
}

void Transfer::Step() {
  // Qualified because the member Step hides the free function.
  base::Step(multi_, [this](CURL*, CURLcode result) {  // the one transfer of its multi handle
    done_ = true;
    result_ = result;
  });
}

TransferSet::TransferSet() {
  if (Fiber* fiber = Fiber::Current()) {
    loop_ = &fiber->Transfers();
    return;
  }
  multi_ = NewMulti();
}

TransferSet::~TransferSet() {
  if (loop_) {
    for (CURL* easy : started_) loop_->Stop(easy);
    return;
  }
  for (CURL* easy : started_) curl_multi_remove_handle(multi_, easy);
  curl_multi_cleanup(multi_);
}

void TransferSet::Add(CURL* easy) {
  started_.push_back(easy);
  ++running_;
  if (!loop_) {
    curl_multi_add_handle(multi_, easy);  // moved on by Next
    return;
  }
  loop_->Start(easy, [this, easy](CURLcode result) {
    // Out of `started_` once ended, so the destructor stops only transfers still under way.
    std::erase(started_, easy);
    ended_.emplace_back(easy, result);
    if (waiting_) waiting_->Unpark();
  });
}

std::pair<CURL*, CURLcode> TransferSet::Next() {
  if (running_ == 0) return {nullptr, CURLE_OK};
  while (ended_.empty()) {
    if (loop_) {
      waiting_ = &WaitingFiber();
      waiting_->Park();
      waiting_ = nullptr;
      continue;
    }
    Step(multi_, [this](CURL* easy, CURLcode result) {
      curl_multi_remove_handle(multi_, easy);
      std::erase(started_, easy);
      ended_.emplace_back(easy, result);
    });
    if (ended_.empty()) Poll(multi_);
  }
  // `running_` falls only here, so it also counts ended transfers not yet handed out: after three
  // Adds and two ends it is still 3.
  --running_;
  const auto next = ended_.front();
  ended_.pop_front();
  return next;
}

CURLcode Perform(CURL* easy) {
  if (!Fiber::Current()) return curl_easy_perform(easy);
  Transfer transfer(easy);
  while (!transfer.Done()) transfer.Wait();
  return transfer.Result();
}

void PreparePeerTransfers() {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle NewPeerHandle(const PeerSettings& settings, char* error) {
  PreparePeerTransfers();
  CurlHandle easy(curl_easy_init());
  if (!easy) return easy;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings.protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer but copies string options such as the CA path, so `settings` need
  // not outlive the call.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings.verify_peer ? 2L : 0L);
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (settings.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  if (settings.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings.timeout_ms);
  if (settings.stall_seconds > 0) {
    // Under 1 byte per second on average for `stall_seconds` ends the transfer with a timeout
    // error.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings.stall_seconds);
  }
  return easy;
}

}  // namespace base
