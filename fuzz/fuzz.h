// What the fuzz targets share: reading an input in pieces, a request context over given bytes,
// and telling the refusals the API gives on purpose from faults.
#pragma once

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/api/response.h"
#include "platform/base/errors.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace fuzz {

// The stack a request's fiber has in the server (http::FiberStacks::kSize).
inline constexpr size_t kServerStack = 256 * 1024;

// A target's check of one input, run by server_stack.cpp on a stack of kServerStack bytes.
int TestOneInput(const uint8_t* data, size_t size);

// A fault the target found: printed, then the process aborts so libFuzzer keeps the input.
[[noreturn]] inline void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "FAULT: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The input read front to back; every read past the end gives empty pieces.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool Empty() const { return rest_.empty(); }
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next `separator` (which is consumed), or everything left.
  std::string_view Until(std::string_view separator) {
    const size_t at = rest_.find(separator);
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + separator.size());
    return piece;
  }
  std::string_view Rest() {
    std::string_view piece = rest_;
    rest_ = {};
    return piece;
  }

 private:
  std::string_view rest_;
};

// Logs go nowhere: the targets call code that logs every refusal.
inline void QuietLogs() {
  logging::SetMinimumLevel(logging::Level::kDisabled);
}

// Whether the exception is one the API answers on purpose (input it refuses, or a peer that
// failed): the global error handler maps these to their statuses.
inline bool IsRefusal(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const base::NotFound&) {
  } catch (const base::InvalidInput&) {  // BadRequest and records::DecodeError among them
  } catch (const base::Conflict&) {
  } catch (const base::PeerFailure&) {
  } catch (const api::Error&) {
  } catch (const api::ValidationError&) {
  } catch (const http::HttpError&) {
  } catch (...) {
    return false;
  }
  return true;
}

// Names an exception for a fault report.
inline std::string Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "an exception of no std::exception type";
  }
}

// Runs `work`; a refusal passes through the error mapping as a handler's would and ends the
// run quietly; any other exception is a fault.
template <class F>
void Refusable(F&& work) {
  try {
    work();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!IsRefusal(error)) Fault("unexpected exception", Describe(error));
    const api::ErrorAnswer answer = api::Answer(error);
    if (answer.code < 400 || answer.code > 599) Fault("refusal answered with", std::to_string(answer.code));
  }
}

// A request as the server hands it to the router; views point into the fields.
struct Request {
  std::string method = "POST";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::pair<std::string_view, std::string_view>> header_views;
  http::RequestData data;

  const http::RequestData& Data() {
    header_views.clear();
    for (const auto& [k, v] : headers) header_views.emplace_back(k, v);
    data.method = method;
    data.target = target;
    data.headers = header_views;
    data.body = body;
    data.remote_ip = "127.0.0.1";
    return data;
  }
};

// A JSON reply must stay JSON whatever text it carries (invalid UTF-8 from the request is
// passed through, so it is allowed here).
inline void CheckJsonReply(const http::ResponseData& res) {
  bool json = false, encoded = false;
  for (const auto& [k, v] : res.headers) {
    if (http::IEquals(k, "Content-Type") && v.starts_with("application/json")) json = true;
    if (http::IEquals(k, "Content-Encoding")) encoded = true;  // compressed on the way out
  }
  if (!json || encoded || res.stream || res.body.empty()) return;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::parse(res.body, ec, {}, options);
  if (ec) Fault("a JSON reply that is not JSON", res.body);
}

// Response headers carry no line breaks (no reply splitting) and no NUL.
inline void CheckHeaders(const http::ResponseData& res) {
  for (const auto& [k, v] : res.headers) {
    if (k.empty() || k.find_first_of("\r\n\0: ", 0, 5) != std::string::npos) Fault("bad header name", k);
    if (v.find_first_of("\r\n\0", 0, 3) != std::string::npos) Fault("line break in header", k + ": " + v);
  }
}

}  // namespace fuzz
