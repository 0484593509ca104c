// The request/response view every handler and middleware works with. Handlers see only this
// header; the network side lives in server.cpp.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/byte_source.h"
#include "platform/base/staging.h"

namespace http {

class Ctx;
class Router;
using Handler = std::function<void(Ctx&)>;

// An error of the HTTP layer itself (unknown route, wrong method, body too large, ...).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A body produced while it is sent. Read runs on a worker thread and may block; an exception
// aborts the reply.
using BodyStream = base::ByteSource;

struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
};

// A file of a multipart form. Its bytes are not held in memory: they lie in `spool`, the
// request's staging file, `size` of them from `offset` on (an empty file may have no spool).
struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::shared_ptr<base::StagingFile> spool;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string sha256;  // of its bytes, lowercase hex; empty when not taken

  // Where its bytes lie, valid while `spool` is held.
  base::FileRange Range() const { return {spool ? spool->Descriptor() : -1, offset, size, sha256}; }
  // Its bytes, read back: for small files only. Throws std::system_error.
  std::string Read() const;
};

// A decoded form (url-encoded or multipart): values and files by field name, in body order.
struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;
  std::vector<const UploadedFile*> Files(std::string_view field) const;
  std::vector<const UploadedFile*> AllFiles() const;  // under any field, in order
  std::optional<std::string_view> Value(std::string_view field) const;
};

// The raw request as the server read it. Views point into the server's buffers, which outlive
// the handler call.
// A new request id: 16 hex digits.
std::string NewRequestId();

struct RequestData {
  std::string_view method;
  std::string_view target;  // path and query as sent
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The body as received (in memory, or mapped from its spool file); empty for a multipart
  // body that was decoded while it arrived, whose form is in `form` instead.
  std::string_view body;
  uint64_t body_size = 0;  // of the body as received, `body` or not
  // A multipart/form-data body decoded as it arrived, or why its decoding stopped.
  const Form* form = nullptr;
  std::exception_ptr form_error;
  std::string remote_ip;  // the client's: the peer's, or the one trusted proxies name
  bool client_from_proxies = false;  // trusted proxies are configured (remote_ip is their client)
  bool secure = false;  // reached over TLS
  std::string request_id;  // what a failure's reply, its log line and a crash report quote
  // Request-local values the route's access check left when Router::Admit ran it early.
  std::vector<std::pair<std::string, std::any>> admitted;
};

// The request-local value that says the route's access check already passed (Router::Admit).
inline constexpr std::string_view kAdmittedLocal = "http.admitted";

struct ResponseData {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::unique_ptr<BodyStream> stream;  // when set, sent instead of `body`
  // The bytes `stream` gives, when known: sent as Content-Length instead of in chunks.
  std::optional<uint64_t> stream_length;
};

class Ctx {
 public:
  Ctx(const Router& router, const RequestData& request);

  // Request.
  std::string_view Method() const { return request_.method; }
  std::string_view Path() const { return path_; }
  std::string_view OriginalUrl() const { return request_.target; }
  std::string_view Header(std::string_view name) const;  // empty when absent
  bool HasHeader(std::string_view name) const;
  // Every request header as received, in order.
  const std::vector<std::pair<std::string_view, std::string_view>>& Headers() const {
    return request_.headers;
  }
  // Query and path values are decoded texts; one holding a NUL byte is refused with
  // base::BadRequest when it is read.
  std::string_view Query(std::string_view key) const;  // decoded; empty when absent
  bool HasQuery(std::string_view key) const;
  std::string_view Param(std::string_view name) const;  // ":name" segment or "*"
  std::string_view Cookie(std::string_view name) const;
  // The body as received; empty for a multipart body, whose form FormBody() gives.
  std::string_view Body() const { return request_.body; }
  uint64_t BodySize() const { return std::max<uint64_t>(request_.body_size, request_.body.size()); }
  std::string_view ContentType() const { return Header("Content-Type"); }
  std::string_view Ip() const { return request_.remote_ip; }
  // The address the site records for a visitor: with trusted proxies configured, Ip(); else the
  // X-Forwarded-For header as it stands, or the peer's address (GetVisitorIP).
  std::string VisitorAddress() const;
  std::string_view Protocol() const { return request_.secure ? "https" : "http"; }
  std::string_view Hostname() const { return Header("Host"); }
  // The id a failure's reply and log line quote, and a fatal-signal report names (one per
  // request; made here for a request dispatched without the server).
  std::string RequestId() const { return request_.request_id.empty() ? NewRequestId() : request_.request_id; }
  // The request's form body (url-encoded or multipart), decoded once; a field (not a file)
  // whose name or value holds a NUL byte is refused with base::BadRequest.
  const Form& FormBody();

  // Request-local values shared along the chain.
  void SetLocal(std::string key, std::any value);
  const std::any* Local(std::string_view key) const;

  // Response.
  void Status(int status) { response_.status = status; }
  int StatusCode() const { return response_.status; }
  void Set(std::string_view name, std::string value);     // replaces
  void Append(std::string_view name, std::string value);  // adds another
  std::string_view ResponseHeader(std::string_view name) const;
  void SetCookie(const http::Cookie& cookie);
  void Send(std::string body, std::string_view content_type);
  void SendStream(std::unique_ptr<BodyStream> stream, std::string_view content_type);
  // A stream known to give exactly `length` bytes (a reply to HEAD reads none of them).
  void SendStream(std::unique_ptr<BodyStream> stream, std::string_view content_type, uint64_t length);
  void Redirect(std::string_view location, int status = 302);
  ResponseData& Response() { return response_; }

  // Runs the next matching middleware or route; answers 404/405 when none is left.
  void Next();
  // The route whose handler answered (its index in Router::Routes()); -1 when none did: an
  // unknown path, or a reply from middleware.
  int Route() const { return route_; }

  // Used by the router while matching.
  void SetParams(std::vector<std::pair<std::string_view, std::string_view>> params) {
    params_ = std::move(params);
  }
  const std::vector<std::string_view>& Segments() const { return segments_; }

 private:
  void ParseQuery() const;
  void ParseCookies() const;

  const Router& router_;
  const RequestData& request_;
  std::string path_;  // percent-decoded path without the query
  std::vector<std::string_view> segments_;
  size_t next_layer_ = 0;
  int route_ = -1;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  mutable std::optional<std::vector<std::pair<std::string_view, std::string_view>>> cookies_;
  std::optional<Form> parsed_form_;  // decoded here, when the server did not
  const Form* form_ = nullptr;
  std::vector<std::pair<std::string, std::any>> locals_;
  ResponseData response_;

  friend class Router;
};

// Case-insensitive ASCII comparison, used for header names.
bool IEquals(std::string_view a, std::string_view b);
// Percent-decoding; '+' becomes a space when `plus_is_space`.
std::string PercentDecode(std::string_view text, bool plus_is_space);
// Escapes &, <, >, " and ' for HTML.
std::string HtmlEscape(std::string_view text);
// Renders a Set-Cookie header value.
std::string RenderCookie(const http::Cookie& cookie);
// Decodes an application/x-www-form-urlencoded body.
std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view body);
// Decodes a multipart/form-data body held whole, its files written to a new staging file;
// throws HttpError 400 when it is malformed.
Form ParseMultipart(std::string_view body, std::string_view content_type);

// Reads a multipart/form-data body as it arrives, in pieces of any size: text fields are kept
// as strings, and the bytes of each file are handed to `file_bytes` as they come (with the file
// they belong to, the last of the form's files so far), so a caller may keep them out of
// memory. Throws HttpError 400 when the body is malformed.
class MultipartReader {
 public:
  using FileBytes = std::function<void(UploadedFile& file, std::string_view bytes)>;
  MultipartReader(std::string_view content_type, FileBytes file_bytes);
  void Feed(std::string_view bytes);
  // The body ended: its form, or HttpError 400 when it ended before its closing delimiter.
  Form Finish();

 private:
  enum class State { kPreamble, kDelimiterEnd, kHeaders, kData, kEpilogue };
  void StartPart(std::string_view headers);
  void PartBytes(std::string_view bytes);

  std::string delimiter_;  // "--" and the boundary
  std::string part_end_;   // CRLF and the delimiter
  FileBytes file_bytes_;
  State state_ = State::kPreamble;
  std::string pending_;  // what arrived and is not known yet to be data, a delimiter or a head
  Form form_;
  bool in_file_ = false;
};
// RFC 1123 date as used by HTTP headers.
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace http
