/*
 * Converts bytes, integer arrays and JSON to and from the text PostgreSQL uses for them. Each
 * encoder has a decoder that reads its output back. The decoders report no errors: what they
 * cannot read becomes a substitute such as 0 or JSON null.
 */
#include "platform/db/values.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

namespace db {

std::string EncodeBytea(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string DecodeBytea(std::string_view text) {
  // Text without the hex prefix is passed through unchanged.
  if (text.substr(0, 2) != "\\x") return std::string(text);
  text.remove_prefix(2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last digit, which is dropped.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(hex(text[i]) * 16 + hex(text[i + 1]));
  return out;
}

std::string EncodeIntArray(const std::vector<int32_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

std::vector<int32_t> DecodeIntArray(std::string_view text) {
  std::vector<int32_t> out;
  if (text.size() < 2) return out;
  // Drops the braces: {1,20} leaves 1,20 and {} leaves nothing, so no element is pushed.
  text = text.substr(1, text.size() - 2);
  size_t i = 0;
  while (i < text.size()) {
    size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) comma = text.size();
    // from_chars leaves v alone when it finds no number, so such an element becomes 0 and later
    // ones keep their positions.
    int32_t v = 0;
    std::from_chars(text.data() + i, text.data() + comma, v);
    out.push_back(v);
    i = comma + 1;
  }
  return out;
}

boost::json::value DecodeJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value(nullptr) : v;
}

std::string EncodeJson(const boost::json::value& value) { return boost::json::serialize(value); }

}  // namespace db
