/*
 * Text helpers for building SQL: they number placeholders, quote identifiers and shape search
 * patterns.
 */
#include "platform/db/query.h"

#include <cctype>

namespace db {

std::string NumberPlaceholders(std::string_view condition, size_t already_bound) {
  std::string out;
  out.reserve(condition.size() + 8);
  size_t n = already_bound;
  for (char c : condition) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    // An inner quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string LikePattern(std::string_view value) {
  std::string out = "%";
  // tolower takes values in the unsigned char range; a negative char would be undefined behaviour.
  for (char c : value) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out + "%";
}

}  // namespace db
