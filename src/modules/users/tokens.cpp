/*
 * Draws numeric codes and turns two kinds of token into JSON claims: a JWT, whose payload is
 * decoded and parsed, and a PASETO token, which is decrypted with a key and then held against a
 * given time. Failures of the first two functions are std::runtime_error, while ReadParetoToken
 * answers with a 401 that a client may see. Nothing is kept between calls except the result of
 * starting libsodium.
 */
#include "modules/users/tokens.h"

#include <sodium.h>

#include <boost/json/parse.hpp>

#include "platform/api/response.h"
#include "platform/base/base64url.h"

namespace users {

std::string GenerateNumericCode(size_t length) {
  // The static runs sodium_init once, even with several threads. It answers 1 when the library was
  // already started, so a negative value is the failure.
  static const int status = sodium_init();
  if (status < 0) throw std::runtime_error("the secure random source is unavailable");
  std::string code(length, '0');
  // randombytes_uniform draws without the bias of a plain remainder. The code is text, so leading
  // zeros stay: "004217" is a possible result.
  for (char& c : code) c = static_cast<char>('0' + randombytes_uniform(10));
  return code;
}

namespace {

// Unpadded base64url as the JWT payload carries it; the error names the first bad byte.
std::string DecodeSegment(std::string_view in) {
  size_t bad = 0;
  std::optional<std::string> out = base::Base64UrlDecode(in, &bad);
  if (!out) throw std::runtime_error("illegal base64 data at input byte " + std::to_string(bad));
  return std::move(*out);
}

}  // namespace

boost::json::object ParseJWTToken(std::string_view token) {
  const size_t first = token.find('.');
  // In "a.b.c" the dots are at 1 and 3 and the payload is "b". The npos test comes first because
  // npos + 1 wraps to 0 and would search from the start again.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos)
    throw std::runtime_error("Invalid JWT token");
  std::string payload;
  try {
    payload = DecodeSegment(token.substr(first + 1, second - first - 1));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to decode payload: ") + e.what());
  }
  boost::system::error_code ec;
  boost::json::value claims = boost::json::parse(payload, ec);
  if (ec) throw std::runtime_error("Failed to parse payload JSON: " + ec.message());
  if (!claims.is_object())
    throw std::runtime_error("Failed to parse payload JSON: the payload is not a JSON object");
  return std::move(claims.as_object());
}

boost::json::object ReadParetoToken(const paseto::Key& key, std::string_view token,
                                    records::Timestamp now) {
  auto refuse = [](const std::string& why) {
    return api::Error(401, "the sign-in token is not valid: " + why);
  };
  boost::json::value claims;
  try {
    claims = boost::json::parse(paseto::Decrypt(key, token));
  } catch (const paseto::PasetoError& e) {
    throw refuse(e.what());
  } catch (const std::exception&) {
    throw refuse("its claims are not JSON");
  }
  if (!claims.is_object()) throw refuse("its claims are not a JSON object");
  // A time claim as RFC 3339 text; none when absent, refused when present and unreadable.
  auto time = [&](const char* name) -> std::optional<records::Timestamp> {
    const boost::json::value* v = claims.as_object().if_contains(name);
    if (!v) return std::nullopt;
    std::optional<records::Timestamp> t;
    if (v->is_string()) t = records::ParseTimestamp(v->get_string());
    if (!t) throw refuse(std::string("its ") + name + " claim is not a time");
    return t;
  };
  const std::optional<records::Timestamp> expiry = time("exp");
  if (!expiry) throw refuse("it has no expiration time");
  // A token read exactly at its `exp` still passes, and `exp` gets no leeway. With `nbf`, a token
  // dated 12:01:00 is accepted at 12:00:00, and one dated 12:01:01 is refused.
  if (now > *expiry) throw api::Error(401, "this token has expired");
  const std::optional<records::Timestamp> not_before = time("nbf");
  if (not_before && now + kNotBeforeLeeway < *not_before)
    throw api::Error(401, "this token is not valid yet");
  return std::move(claims.as_object());
}

}  // namespace users
