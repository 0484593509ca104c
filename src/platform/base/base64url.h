// Unpadded base64url (RFC 4648 section 5), as tokens carry it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64UrlEncode(std::string_view bytes);

// The bytes `text` encodes; nothing when a character is outside the alphabet or the length
// cannot be one of an encoding, and then `*bad_byte` (when given) is the offset of the first
// character at fault. `canonical` also refuses a last character with bits the bytes do not use,
// so that each byte string has one spelling only (what signed tokens need).
std::optional<std::string> Base64UrlDecode(std::string_view text, size_t* bad_byte = nullptr, bool canonical = false);

}  // namespace base
