// Small token helpers of the sign-in and code flows.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "modules/users/paseto.h"
#include "platform/records/timestamp.h"

namespace users {

// `length` decimal digits, each drawn uniformly from a cryptographically secure source.
// Throws std::runtime_error when the source is unavailable.
std::string GenerateNumericCode(size_t length);

// A JWT's claims without checking its signature; only for tokens just received from the
// identity server. Throws std::runtime_error with "Invalid JWT token",
// "Failed to decode payload: ..." or "Failed to parse payload JSON: ...".
boost::json::object ParseJWTToken(std::string_view token);

// How far a sign-in token's `nbf` may lie ahead of this host's clock: the identity server that
// dated it may run a little ahead.
inline constexpr std::chrono::seconds kNotBeforeLeeway{60};

// The claims of a sign-in token made with `key`, read at `now`. A token that is not genuine,
// whose claims cannot be read, that is not valid yet (`nbf`) or has expired (`exp`, "this token
// has expired") is refused with api::Error 401; the token itself is never quoted.
boost::json::object ReadParetoToken(const paseto::Key& key, std::string_view token,
                                    records::Timestamp now);

}  // namespace users
