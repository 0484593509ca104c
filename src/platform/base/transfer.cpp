#include "platform/base/transfer.h"

#include <stdexcept>

#include "platform/base/fiber.h"

namespace base {

Transfer::Transfer(CURL* easy) : easy_(easy) {
  if (Fiber* fiber = Fiber::Current()) {
    loop_ = &fiber->Transfers();
    loop_->Start(easy_, [this](CURLcode result) {
      done_ = true;
      result_ = result;
      Wake();
    });
    return;
  }
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("cannot create an HTTP client");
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
  if (loop_) {
    // Every fiber that reads the transfer runs on the loop that drives it.
    Fiber* fiber = Fiber::Current();
    if (!fiber) throw std::logic_error("a transfer driven by an event loop waited on outside a fiber");
    waiting_ = fiber;
    fiber->Park();
    waiting_ = nullptr;
    return;
  }
  woken_ = false;
  Step();
  if (woken_ || done_) return;
  const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  if (polled != CURLM_OK) throw std::runtime_error(curl_multi_strerror(polled));
  Step();
}

void Transfer::Wake() {
  woken_ = true;
  if (waiting_) waiting_->Unpark();
}

void Transfer::Step() {
  int running = 0;
  const CURLMcode moved = curl_multi_perform(multi_, &running);
  if (moved != CURLM_OK) throw std::runtime_error(curl_multi_strerror(moved));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

TransferSet::TransferSet() {
  if (Fiber* fiber = Fiber::Current()) {
    loop_ = &fiber->Transfers();
    return;
  }
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("cannot create an HTTP client");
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
    std::erase(started_, easy);
    ended_.emplace_back(easy, result);
    if (waiting_) waiting_->Unpark();
  });
}

std::pair<CURL*, CURLcode> TransferSet::Next() {
  if (running_ == 0) return {nullptr, CURLE_OK};
  while (ended_.empty()) {
    if (loop_) {
      Fiber* fiber = Fiber::Current();
      if (!fiber) throw std::logic_error("transfers driven by an event loop waited on outside a fiber");
      waiting_ = fiber;
      fiber->Park();
      waiting_ = nullptr;
      continue;
    }
    int still = 0;
    CURLMcode moved = curl_multi_perform(multi_, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      std::erase(started_, easy);
      ended_.emplace_back(easy, result);
    }
    if (moved == CURLM_OK && ended_.empty()) moved = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (moved != CURLM_OK) throw std::runtime_error(curl_multi_strerror(moved));
  }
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

}  // namespace base
