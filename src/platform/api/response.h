// The reply envelope, the error kinds and the one global error handler.
#pragma once

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/records/record.h"
#include "platform/http/context.h"

namespace api {

// {success, code, messages, data, meta}; data and meta are left out when absent.
struct Response {
  bool success = false;
  int code = 0;
  boost::json::array messages;
  std::optional<boost::json::value> data;
  std::optional<boost::json::value> meta;
};

// Writes the envelope as JSON; a code of 0 becomes 200.
void Resp(http::Ctx& c, Response response);
// The envelope's JSON text as Resp sends it.
std::string Envelope(Response response);

// Success replies: one message, optional data and meta.
void Ok(http::Ctx& c, std::string_view message);
void Ok(http::Ctx& c, std::string_view message, boost::json::value data);
void Ok(http::Ctx& c, std::string_view message, boost::json::value data, boost::json::value meta);

// An application error that carries its own status and message.
class Error : public std::runtime_error {
 public:
  Error(int code, boost::json::value message);
  Error(int code, std::string_view message) : Error(code, boost::json::value(boost::json::string(message))) {}
  Error(int code, const char* message) : Error(code, std::string_view(message)) {}
  Error(int code, const std::string& message) : Error(code, std::string_view(message)) {}
  int code() const { return code_; }
  const boost::json::value& message() const { return message_; }

 private:
  int code_;
  boost::json::value message_;
};

// A file viewer's or upload's refusal: answered {"error": true, "msg": text} with its status
// (not the envelope), and not logged as a failure.
class FileError : public std::runtime_error {
 public:
  explicit FileError(std::string_view text, int status = 500)
      : std::runtime_error(std::string(text)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// 429: a limit was reached; the reply's Retry-After says when to ask again.
class TooManyRequests : public Error {
 public:
  TooManyRequests(std::string_view message, int64_t retry_after_seconds)
      : Error(429, message), retry_after_(retry_after_seconds < 1 ? 1 : retry_after_seconds) {}
  int64_t retry_after() const { return retry_after_; }

 private:
  int64_t retry_after_;
};

// Fields that failed their rules, keyed by field name, in alphabetical order.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(records::FieldErrors fields)
      : std::runtime_error("validation failed"), fields_(std::move(fields)) {}
  const records::FieldErrors& fields() const { return fields_; }

 private:
  records::FieldErrors fields_;
};

// Process-wide production flag; set once at start from the configuration.
void SetProduction(bool production);
bool IsProduction();

// The one mapping from what was thrown to what is answered: validation failures 422 with a
// message per field, errors that carry a status (Error, http::HttpError) that status,
// base::BadRequest 400, base::Overloaded 503 with Retry-After, a peer failure that timed out (a
// statement cancelled by the statement timeout) 503 with Retry-After, and everything else
// (base::NotFound, base::InvalidInput, base::Conflict, base::PeerFailure and any other
// std::exception) 500 with its text. An internal peer failure (a database or driver error) is
// answered with GenericMessage and a request id.
struct ErrorAnswer {
  int code = 500;
  boost::json::value message;  // the one entry of `messages`
  std::string text;            // for the log
  bool internal = false;       // `text` stays in the log; `message` is the generic one
  int64_t retry_after = 0;     // seconds, for a Retry-After header when above 0
  bool file = false;           // answered {"error": true, "msg": text}, not the envelope
};
inline constexpr std::string_view kInternalMessage = "Internal Server Error";
inline constexpr std::string_view kUnavailableMessage = "Service Unavailable";
// What an internal failure is answered with: kUnavailableMessage for a 503, else kInternalMessage.
constexpr std::string_view GenericMessage(int code) {
  return code == 503 ? kUnavailableMessage : kInternalMessage;
}
// Retry-After of a request the database gave up on for its time (seconds).
inline constexpr int64_t kTimedOutRetryAfter = 5;
ErrorAnswer Answer(std::exception_ptr error);
// Answer(error).code.
int StatusOf(std::exception_ptr error);

// Answers any error a handler or middleware threw with the envelope.
void ErrorHandler(http::Ctx& c, std::exception_ptr error);
// The status and body ErrorHandler answers `error` with (nothing is logged).
std::pair<int, std::string> ErrorReply(std::exception_ptr error);

// 400 with the one message.
void ErrorBadRequest(http::Ctx& c, std::string_view message);

// 403 {"error":"CSRF protection: <reason>"} (not an envelope).
void CsrfErrorHandler(http::Ctx& c, std::string_view reason);


// Path identifiers: an unsigned decimal; anything else throws base::InvalidInput with the
// parser's text.
uint64_t ParseId(std::string_view text);
// A decimal integer as the query carries it; throws with the parser's text.
int64_t ParseInt(std::string_view text);
// A boolean in one of the twelve accepted forms; anything else throws with the parser's text.
bool ParseBool(std::string_view text);
// A UUID path identifier (standard 36-character form; also in braces, with "urn:uuid:" or as
// 32 hex digits) in its canonical lower-case form; anything else throws base::InvalidInput
// with the parser's text.
std::string ParseUuid(std::string_view text);

}  // namespace api
