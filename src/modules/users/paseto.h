// PASETO version 4, purpose "local": authenticated symmetric encryption of a payload with a
// 32-byte key (XChaCha20 with a BLAKE2b MAC over the pre-authentication encoding).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace users::paseto {

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, 32>;

// A token that cannot be read: wrong header or footer, bad encoding, failed authentication.
class PasetoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 64 hexadecimal characters -> the key; nullopt for anything else.
std::optional<Key> ParseHexKey(std::string_view hex);

// "v4.local." + base64url(nonce || ciphertext || tag) [+ "." + base64url(footer)]. Without a
// nonce a random one is drawn; a given nonce is for reproducing published vectors only.
std::string Encrypt(const Key& key, std::string_view payload, std::string_view footer = {},
                    std::string_view implicit_assertion = {},
                    const std::optional<Nonce>& nonce = std::nullopt);

// The payload of a v4.local token made with `key`, whose footer must equal `footer`. Throws
// PasetoError when the token is not genuine.
std::string Decrypt(const Key& key, std::string_view token, std::string_view footer = {},
                    std::string_view implicit_assertion = {});

}  // namespace users::paseto
