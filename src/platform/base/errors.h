// What went wrong, as the layers that find it say it. Services and repositories throw these;
// the one mapping in api/ (api::StatusOf) decides the status each is answered with.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

// A record that does not exist.
class NotFound : public std::runtime_error {
 public:
  explicit NotFound(const std::string& text = "record not found") : std::runtime_error(text) {}
};

// Input that cannot be read or does not make sense (a malformed id, number or body).
class InvalidInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input malformed below the level of any rule (text holding a NUL byte): answered with 400.
class BadRequest : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

// Text is carried with its length, but libpq parameters, C strings and many peers stop at a NUL
// byte: a value holding one is refused where it is decoded. `what` and `name` name the field,
// never the value.
inline void RefuseNul(std::string_view text, std::string_view what, std::string_view name = {}) {
  if (text.find('\0') != std::string_view::npos)
    throw BadRequest(std::string(what).append(name).append(" contains a NUL character"));
}

// A request that the stored state does not allow (a duplicate, a step out of order).
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A peer (database, object store, identity server, mail server) failed or refused. An
// `internal` failure's text describes our insides (a statement's error and SQLSTATE, a
// constraint's name, a driver's host and port): it is logged in full and never answered.
class PeerFailure : public std::runtime_error {
 public:
  explicit PeerFailure(const std::string& text, bool internal = false)
      : std::runtime_error(text), internal_(internal) {}
  bool internal() const { return internal_; }

 private:
  bool internal_;
};

// A peer that cannot be reached, timed out or answered with a server error: answered 503, so an
// outage is never mistaken for a refusal.
class PeerUnavailable : public PeerFailure {
 public:
  using PeerFailure::PeerFailure;
};

// Work refused because a bounded queue is full (or the process is stopping): answered 503 with
// Retry-After, so the client asks again later instead of waiting.
class Overloaded : public std::runtime_error {
 public:
  explicit Overloaded(const std::string& text, int retry_after_seconds = 1)
      : std::runtime_error(text), retry_after_(retry_after_seconds < 1 ? 1 : retry_after_seconds) {}
  int retry_after() const { return retry_after_; }

 private:
  int retry_after_;
};

}  // namespace base
