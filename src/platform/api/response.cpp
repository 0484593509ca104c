#include "platform/api/response.h"

#include <boost/json/serialize.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <random>

#include "platform/log/logger.h"

namespace api {
namespace {
std::atomic<bool> g_production{false};
constexpr std::string_view kJson = "application/json";

// FileError's answer: {"error": true, "msg": text}.
std::string FileErrorBody(std::string_view text) {
  boost::json::object body;
  body["error"] = true;
  body["msg"] = text;
  return boost::json::serialize(body);
}
}  // namespace

std::string Envelope(Response r) {
  if (r.code == 0) r.code = 200;
  boost::json::object body;
  body.reserve(5);
  body["success"] = r.success;
  body["code"] = r.code;
  body["messages"] = std::move(r.messages);
  if (r.data) body["data"] = std::move(*r.data);
  if (r.meta) body["meta"] = std::move(*r.meta);
  return boost::json::serialize(body);
}

void Resp(http::Ctx& c, Response r) {
  const int code = r.code == 0 ? 200 : r.code;
  c.Status(code);
  c.Send(Envelope(std::move(r)), kJson);
}

void Ok(http::Ctx& c, std::string_view message) {
  Resp(c, Response{.success = true, .messages = {boost::json::string(message)}});
}

void Ok(http::Ctx& c, std::string_view message, boost::json::value data) {
  Resp(c, Response{.success = true, .messages = {boost::json::string(message)}, .data = std::move(data)});
}

void Ok(http::Ctx& c, std::string_view message, boost::json::value data, boost::json::value meta) {
  Resp(c, Response{.success = true,
                   .messages = {boost::json::string(message)},
                   .data = std::move(data),
                   .meta = std::move(meta)});
}

Error::Error(int code, boost::json::value message)
    : std::runtime_error(message.is_string() ? std::string(message.get_string())
                                             : boost::json::serialize(message)),
      code_(code),
      message_(std::move(message)) {}

void SetProduction(bool production) { g_production = production; }
bool IsProduction() { return g_production; }

namespace {

// What a row of the table below puts in the answer besides its status.
void Text(const std::exception& e, ErrorAnswer& a) { a.text = e.what(); }
void FieldMap(const std::exception& e, ErrorAnswer& a) {
  boost::json::object fields;
  for (const auto& [k, v] : static_cast<const ValidationError&>(e).fields()) fields[k] = v;
  a.message = std::move(fields);
  a.text = e.what();
}
void OwnStatus(const std::exception& e, ErrorAnswer& a) {
  a.code = static_cast<const http::HttpError&>(e).status();
  a.text = e.what();
}
void OwnAnswer(const std::exception& e, ErrorAnswer& a) {
  const auto& error = static_cast<const Error&>(e);
  a.code = error.code();
  a.message = error.message();
  a.text = e.what();
}
void FileBody(const std::exception& e, ErrorAnswer& a) {
  a.code = static_cast<const FileError&>(e).status();
  a.text = e.what();
  a.file = true;
}
void OwnAnswerAndWait(const std::exception& e, ErrorAnswer& a) {
  OwnAnswer(e, a);
  a.retry_after = static_cast<const TooManyRequests&>(e).retry_after();
}
void TextAndWait(const std::exception& e, ErrorAnswer& a) {
  a.text = e.what();
  a.retry_after = static_cast<const base::Overloaded&>(e).retry_after();
}
// A failure whose text describes our insides is logged, never answered.
void TextUnlessInternal(const std::exception& e, ErrorAnswer& a) {
  a.text = e.what();
  if (static_cast<const base::PeerFailure&>(e).internal()) {
    a.internal = true;
    a.message = boost::json::string(GenericMessage(a.code));
  }
}
// Work the peer gave up on for its time: asked again later it may pass.
void TimedOutAnswer(const std::exception& e, ErrorAnswer& a) {
  TextUnlessInternal(e, a);
  a.retry_after = kTimedOutRetryAfter;
}

template <class E>
bool Is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}
bool TimedOut(const std::exception& e) {
  const auto* failure = dynamic_cast<const base::PeerFailure*>(&e);
  return failure && failure->timed_out();
}

struct AnswerRow {
  bool (*matches)(const std::exception&);
  int status;  // the status the fill may replace with the error's own
  void (*fill)(const std::exception&, ErrorAnswer&);
};

// How every failure is answered: the first row whose type it is decides, so a narrower type
// comes before the one it derives from. A missing record, input that cannot be read, a conflict
// and a peer's refusal are answered 500 with their text, as this API always has; the message is
// the text unless the row says otherwise.
constexpr AnswerRow kAnswers[] = {
    //  failure                                                  status  message
    {Is<ValidationError>,         422, FieldMap},            // a field failed its rules: the field map
    {Is<http::HttpError>,         500, OwnStatus},           // the HTTP layer's refusals (404, 405, 413, ...)
    {Is<TooManyRequests>,         429, OwnAnswerAndWait},    // its own message, and Retry-After
    {Is<Error>,                   500, OwnAnswer},           // an answer a route states: its status and message
    {Is<FileError>,               500, FileBody},            // a viewer's or upload's refusal: its status, {"error","msg"}
    {Is<base::BadRequest>,        400, Text},                // malformed below any rule (a NUL byte)
    {TimedOut,                    503, TimedOutAnswer},      // cancelled for its time: generic, and Retry-After
    {Is<base::Overloaded>,        503, TextAndWait},         // a full queue: its text, and Retry-After
    {Is<base::PeerUnavailable>,   503, Text},                // a peer that cannot be reached
    {Is<base::PeerFailure>,       500, TextUnlessInternal},  // a peer's failure; our insides never answered
    {Is<base::NotFound>,          500, Text},                // "record not found"
    {Is<base::InvalidInput>,      500, Text},                // a parser's or decoder's text
    {Is<base::Conflict>,          500, Text},                // a state that does not allow the request
    {Is<std::exception>,          500, Text},                // anything else
};

}  // namespace

ErrorAnswer Answer(std::exception_ptr error) {
  ErrorAnswer a;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    for (const AnswerRow& row : kAnswers) {
      if (!row.matches(e)) continue;
      a.code = row.status;
      row.fill(e, a);
      break;
    }
  } catch (...) {
    a.text = "unknown error";
  }
  if (a.message.is_null()) a.message = boost::json::string(a.text);
  return a;
}

int StatusOf(std::exception_ptr error) { return Answer(error).code; }

void ErrorHandler(http::Ctx& c, std::exception_ptr error) {
  ErrorAnswer a = Answer(error);
  // A failed request keeps the headers middleware set, but never a half-built body.
  c.Response().stream.reset();
  if (a.file) {
    c.Status(a.code);
    c.Send(FileErrorBody(a.text), kJson);
    return;
  }
  if (a.internal) {
    // The client gets an id to quote; the operators find the whole error under it.
    const std::string id = c.RequestId();
    a.message = boost::json::string(std::string(GenericMessage(a.code)) + " (request id " + id + ")");
    c.Set("X-Request-Id", id);
    logging::Default()
        .Error()
        .Err(a.text)
        .Int("code", a.code)
        .Str("request_id", id)
        .Str("method", c.Method())
        .Str("path", c.Path())
        .Msg("error from the global error handler");
  } else if (!IsProduction()) {
    logging::Default().Error().Err(a.text).Int("code", a.code).Msg("error from the global error handler");
  }
  if (a.retry_after > 0) c.Set("Retry-After", std::to_string(a.retry_after));
  Resp(c, Response{.code = a.code, .messages = {std::move(a.message)}});
}

std::pair<int, std::string> ErrorReply(std::exception_ptr error) {
  ErrorAnswer a = Answer(error);
  const int code = a.code;
  if (a.file) return {code, FileErrorBody(a.text)};
  return {code, Envelope(Response{.code = code, .messages = {std::move(a.message)}})};
}

void ErrorBadRequest(http::Ctx& c, std::string_view message) {
  Resp(c, Response{.success = false, .code = 400, .messages = {boost::json::string(message)}});
}

void CsrfErrorHandler(http::Ctx& c, std::string_view reason) {
  boost::json::object body;
  body["error"] = "CSRF protection: " + std::string(reason);
  c.Status(403);
  c.Send(boost::json::serialize(body), kJson);
}


uint64_t ParseId(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      text.front() == '-' || text.front() == '+')
    throw base::InvalidInput("strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    throw base::InvalidInput("strconv.ParseUint: parsing \"" + std::string(text) + "\": value out of range");
  return value;
}

bool ParseBool(std::string_view text) {
  bool value = false;
  if (!records::ParseBoolText(text, value))
    throw base::InvalidInput("strconv.ParseBool: parsing \"" + std::string(text) + "\": invalid syntax");
  return value;
}

int64_t ParseInt(std::string_view text) {
  int64_t value = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw base::InvalidInput("strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    throw base::InvalidInput("strconv.Atoi: parsing \"" + std::string(text) + "\": value out of range");
  return value;
}

std::string ParseUuid(std::string_view text) {
  std::string_view hex = text;
  if (text.size() == 45 && text.starts_with("urn:uuid:")) hex.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') hex = text.substr(1, 36);
  else if (text.size() != 36 && text.size() != 32)
    throw base::InvalidInput("invalid UUID length: " + std::to_string(text.size()));
  const bool dashed = hex.size() == 36;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    const char ch = hex[i];
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (ch != '-') throw base::InvalidInput("invalid UUID format");
    } else if (!std::isxdigit(static_cast<unsigned char>(ch))) {
      throw base::InvalidInput("invalid UUID format");
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!dashed && (i == 7 || i == 11 || i == 15 || i == 19)) out += '-';
  }
  return out;
}

}  // namespace api
