// PASETO decoding: v4.local tokens read as the sign-in token is read (users::ReadParetoToken and
// users::paseto::Decrypt), and the base64url they are written in.
//
// Input: one byte choosing the mode, then
//   0: a whole token, which must never be accepted (it was not made with the key);
//   1: claims, sealed with the key, which must open to the same bytes and are then read as a
//      sign-in token's claims;
//   2: base64url text, which must decode to bytes that encode to the same text, or be refused.
#include <chrono>

#include "platform/base/base64url.h"
#include "fuzz.h"
#include "modules/users/paseto.h"
#include "modules/users/tokens.h"

namespace paseto = users::paseto;

namespace {

const paseto::Key kKey = *paseto::ParseHexKey("707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");

}  // namespace

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 3;
  const std::string text(in.Rest());
  const records::Timestamp now = records::Now();
  if (mode == 0) {
    try {
      paseto::Decrypt(kKey, text);
      fuzz::Fault("opened a token not made with the key", text);
    } catch (const paseto::PasetoError&) {
    }
    try {
      users::ReadParetoToken(kKey, text, now);
      fuzz::Fault("accepted a sign-in token not made with the key", text);
    } catch (const api::Error& e) {
      if (e.code() != 401) fuzz::Fault("a refused token answered", std::to_string(e.code()));
    }
  } else if (mode == 1) {
    const std::string token = paseto::Encrypt(kKey, text, "footer");
    if (paseto::Decrypt(kKey, token, "footer") != text) fuzz::Fault("a sealed payload did not open to itself");
    try {
      paseto::Decrypt(kKey, token);
      fuzz::Fault("opened a token whose footer differs");
    } catch (const paseto::PasetoError&) {
    }
    try {
      users::ReadParetoToken(kKey, paseto::Encrypt(kKey, text), now);
    } catch (const api::Error& e) {
      if (e.code() != 401) fuzz::Fault("a refused token answered", std::to_string(e.code()));
    }
  } else {
    if (const std::optional<std::string> bytes = base::Base64UrlDecode(text, nullptr, /*canonical=*/true))
      if (base::Base64UrlEncode(*bytes) != text) fuzz::Fault("two spellings of the same bytes", text);
  }
  return 0;
}
