/*
 * Converts between raw bytes and unpadded base64url text by shifting input into the low end of a
 * 32-bit buffer and taking output from the highest bits not yet used. Used bits are not cleared;
 * the masks keep them out of each result.
 */
#include "platform/base/base64url.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // One leftover byte leaves 2 bits here and two leave 4, filled with zeros on the right: the byte
  // 0xFF becomes "_w".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text, size_t* bad_byte, bool canonical) {
  const auto fail = [&](size_t at) -> std::optional<std::string> {
    if (bad_byte) *bad_byte = at;
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return fail(i);
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  if (text.size() % 4 == 1) return fail(text.size() - 1);
  // Up to 4 bits can be left over. "_w" leaves 0000 and passes, while "_x" leaves 0001 and is
  // refused.
  if (canonical && (buffer & ((1u << bits) - 1)) != 0) return fail(text.size() - 1);
  return out;
}

}  // namespace base
