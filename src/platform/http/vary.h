// The Vary header as one list that several members add to.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace http {

// Splits the current value at commas, trims spaces and compares each item through IEquals, so a
// field already listed is not added twice. With "Accept, Origin", adding "Origin" changes nothing,
// while "Cookie" gives "Accept, Origin, Cookie".
inline void AddVary(Ctx& c, std::string_view field) {
  const std::string_view current = c.ResponseHeader("Vary");
  if (current.empty()) return c.Set("Vary", std::string(field));
  size_t i = 0;
  while (i <= current.size()) {
    size_t comma = current.find(',', i);
    if (comma == std::string_view::npos) comma = current.size();
    std::string_view item = current.substr(i, comma - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (IEquals(item, field)) return;
    i = comma + 1;
  }
  c.Set("Vary", std::string(current) + ", " + std::string(field));
}

}  // namespace http
