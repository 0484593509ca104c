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
// constraint's name, a driver's host and port): it is logged in full and never answered. One
// that `timed_out` was given up by the peer for taking longer than it allows (a statement the
// database cancelled): the request costs too much for now, and may be asked again later.
class PeerFailure : public std::runtime_error {
 public:
  explicit PeerFailure(const std::string& text, bool internal = false, bool timed_out = false)
      : std::runtime_error(text), internal_(internal), timed_out_(timed_out) {}
  bool internal() const { return internal_; }
  bool timed_out() const { return timed_out_; }

 private:
  bool internal_;
  bool timed_out_;
};

// A peer that cannot be reached, timed out or answered with a server error: answered 503, so an
// outage is never mistaken for a refusal.
class PeerUnavailable : public PeerFailure {
 public:
  using PeerFailure::PeerFailure;
};

}  // namespace base
