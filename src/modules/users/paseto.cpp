/*
 * Seals a payload into a v4.local token and opens it again. Both directions start the crypto
 * library, derive per-token keys from the long-term key and a 32-byte nonce, and compute a tag
 * over header, nonce, ciphertext, footer and implicit assertion. Encrypt ciphers first and tags
 * the result; Decrypt checks header, footer and tag before it deciphers a byte. The implicit
 * assertion is not in the token, so both sides must pass the same one.
 */
#include "modules/users/paseto.h"

#include <sodium.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/base/base64url.h"

namespace users::paseto {
namespace {

constexpr std::string_view kHeader = "v4.local.";
constexpr std::string_view kEncryptionKeyInfo = "paseto-encryption-key";
constexpr std::string_view kAuthKeyInfo = "paseto-auth-key-for-aead";
constexpr size_t kNonceSize = 32;
constexpr size_t kTagSize = 32;

void InitSodium() {
  // The static runs sodium_init once, even with concurrent first calls, and keeps its result, so
  // after a failure each later call throws too.
  static const int status = sodium_init();
  if (status < 0) throw PasetoError("the crypto library could not be initialised");
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Little-endian 64-bit length with the top bit cleared.
void AppendLe64(std::string& out, uint64_t n) {
  n &= ~(uint64_t{1} << 63);
  // The lowest byte goes first: 300 becomes 2c 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// Pre-authentication encoding: the count of pieces, then each piece preceded by its length.
std::string Pae(std::initializer_list<std::string_view> pieces) {
  std::string out;
  AppendLe64(out, pieces.size());
  for (std::string_view p : pieces) {
    // The length marks where a piece ends: without it the pieces "ab", "c" and "a", "bc" would
    // give the same bytes and so the same tag.
    AppendLe64(out, p.size());
    out.append(p);
  }
  return out;
}

struct DerivedKeys {
  unsigned char encryption_key[32];
  unsigned char counter_nonce[24];
  unsigned char auth_key[32];
  // Wipes the keys on exit, also when a PasetoError unwinds; sodium_memzero is used since a plain
  // memset before destruction may be optimised away.
  ~DerivedKeys() { sodium_memzero(this, sizeof(*this)); }
};

// Ek || n2 = BLAKE2b-448(key = K, "paseto-encryption-key" || n); Ak = BLAKE2b-256(key = K,
// "paseto-auth-key-for-aead" || n).
void Derive(const Key& key, const unsigned char* nonce, DerivedKeys& out) {
  std::string info(kEncryptionKeyInfo);
  info.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  unsigned char tmp[56];
  // One 56-byte hash is split in two: bytes 0 to 31 are the cipher key and 32 to 55 the counter
  // nonce. nonce must point at kNonceSize readable bytes.
  crypto_generichash(tmp, sizeof(tmp), Bytes(info), info.size(), key.data(), key.size());
  std::copy(tmp, tmp + 32, out.encryption_key);
  std::copy(tmp + 32, tmp + 56, out.counter_nonce);
  sodium_memzero(tmp, sizeof(tmp));
  info.assign(kAuthKeyInfo);
  info.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  crypto_generichash(out.auth_key, sizeof(out.auth_key), Bytes(info), info.size(), key.data(),
                     key.size());
}

std::string Tag(const DerivedKeys& keys, std::string_view nonce, std::string_view ciphertext,
                std::string_view footer, std::string_view implicit_assertion) {
  const std::string pre_auth = Pae({kHeader, nonce, ciphertext, footer, implicit_assertion});
  std::string tag(kTagSize, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(tag.data()), kTagSize, Bytes(pre_auth),
                     pre_auth.size(), keys.auth_key, sizeof(keys.auth_key));
  return tag;
}

}  // namespace

std::optional<Key> ParseHexKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key key{};
  for (size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0) return std::nullopt;
      // Two digits make a byte, high digit first: "7f" gives 7, then 7 * 16 + 15 = 127.
      value = value * 16 + d;
    }
    key[i] = static_cast<unsigned char>(value);
  }
  return key;
}

namespace {

// One spelling per byte string: a token with another spelling of its bytes is not this token.
std::string DecodeCanonical(std::string_view text) {
  std::optional<std::string> bytes = base::Base64UrlDecode(text, nullptr, /*canonical=*/true);
  if (!bytes) throw PasetoError("invalid base64url encoding");
  return std::move(*bytes);
}

}  // namespace

std::string Encrypt(const Key& key, std::string_view payload, std::string_view footer,
                    std::string_view implicit_assertion, const std::optional<Nonce>& nonce) {
  InitSodium();
  std::string n(kNonceSize, '\0');
  if (nonce)
    std::copy(nonce->begin(), nonce->end(), n.begin());
  else
    randombytes_buf(n.data(), n.size());

  DerivedKeys keys;
  Derive(key, Bytes(n), keys);
  std::string ciphertext(payload.size(), '\0');
  crypto_stream_xchacha20_xor(reinterpret_cast<unsigned char*>(ciphertext.data()), Bytes(payload),
                              payload.size(), keys.counter_nonce, keys.encryption_key);
  // The tag covers the ciphertext, not the payload, so Decrypt can check it before deciphering.
  const std::string tag = Tag(keys, n, ciphertext, footer, implicit_assertion);

  std::string token(kHeader);
  token += base::Base64UrlEncode(n + ciphertext + tag);
  if (!footer.empty()) token += "." + base::Base64UrlEncode(footer);
  return token;
}

std::string Decrypt(const Key& key, std::string_view token, std::string_view footer,
                    std::string_view implicit_assertion) {
  InitSodium();
  if (token.substr(0, kHeader.size()) != kHeader)
    throw PasetoError("the token is not a v4.local token");
  // The header has matched, so token holds at least nine characters and this substr cannot throw.
  std::string_view body = token.substr(kHeader.size());
  std::string found_footer;
  if (const size_t dot = body.find('.'); dot != std::string_view::npos) {
    if (dot + 1 == body.size()) throw PasetoError("the token's footer is empty");
    found_footer = DecodeCanonical(body.substr(dot + 1));
    body = body.substr(0, dot);
  }
  // The sizes are compared first because sodium_memcmp reads footer.size() bytes from both sides.
  if (found_footer.size() != footer.size() ||
      sodium_memcmp(found_footer.data(), footer.data(), footer.size()) != 0)
    throw PasetoError("the token's footer does not match");

  const std::string raw = DecodeCanonical(body);
  // Keeps the subtraction below from wrapping. Exactly 64 bytes passes and means an empty payload;
  // 70 bytes give a 6-byte ciphertext at offsets 32 to 37.
  if (raw.size() < kNonceSize + kTagSize) throw PasetoError("the token is too short");
  const std::string_view all(raw);
  const std::string_view n = all.substr(0, kNonceSize);
  const std::string_view ciphertext = all.substr(kNonceSize, raw.size() - kNonceSize - kTagSize);
  const std::string_view tag = all.substr(raw.size() - kTagSize);

  DerivedKeys keys;
  Derive(key, Bytes(n), keys);
  const std::string expected = Tag(keys, n, ciphertext, found_footer, implicit_assertion);
  if (sodium_memcmp(expected.data(), tag.data(), kTagSize) != 0)
    throw PasetoError("the token's authentication tag is not valid");

  std::string payload(ciphertext.size(), '\0');
  // XOR with the same keystream undoes the encryption, so the call is the one Encrypt makes.
  crypto_stream_xchacha20_xor(reinterpret_cast<unsigned char*>(payload.data()), Bytes(ciphertext),
                              ciphertext.size(), keys.counter_nonce, keys.encryption_key);
  return payload;
}

}  // namespace users::paseto
