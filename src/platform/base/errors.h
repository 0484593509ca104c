// What went wrong, as the layers that find it say it. Services and repositories throw these;
// the one mapping in api/ (api::StatusOf) decides the status each is answered with.
#pragma once

#include <stdexcept>
#include <string>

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

// A request that the stored state does not allow (a duplicate, a step out of order).
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A peer (database, object store, identity server, mail server) failed or refused.
class PeerFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace base
