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

// Input malformed below the level of any rule (text holding a NUL byte, or not UTF-8): answered
// with 400.
class BadRequest : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), the only text the database stores.
inline bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c == 0xE0) extra = 2, low = 0xA0;
    else if (c == 0xED) extra = 2, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) extra = 2;
    else if (c == 0xF0) extra = 3, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) extra = 3;
    else if (c == 0xF4) extra = 3, high = 0x8F;
    else return false;
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Text is carried with its length, but libpq parameters, C strings and many peers stop at a NUL
// byte, and the database refuses text that is not UTF-8: a value holding either is refused where
// it is decoded. `what` and `name` name the field, never the value.
inline void RefuseUnstorable(std::string_view text, std::string_view what, std::string_view name = {}) {
  if (text.find('\0') != std::string_view::npos)
    throw BadRequest(std::string(what).append(name).append(" contains a NUL character"));
  if (!IsUtf8(text)) throw BadRequest(std::string(what).append(name).append(" is not valid UTF-8"));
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
