// Small token helpers of the sign-in and code flows.
#pragma once

#include <boost/json/object.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace users {

// `length` decimal digits, each drawn uniformly from a cryptographically secure source.
// Throws std::runtime_error when the source is unavailable.
std::string GenerateNumericCode(size_t length);

// A JWT's claims without checking its signature; only for tokens just received from the
// identity server. Throws std::runtime_error with "Invalid JWT token",
// "Failed to decode payload: ..." or "Failed to parse payload JSON: ...".
boost::json::object ParseJWTToken(std::string_view token);

}  // namespace users
