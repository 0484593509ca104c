#include "platform/http/client_address.h"

#include <algorithm>

namespace http {
namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dot-separated groups of one to three digits.
bool IsIPv4(std::string_view s) {
  for (int group = 0; group < 4; ++group) {
    const size_t dot = group < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3 || !Digits(s.substr(0, dot)))
      return false;
    s.remove_prefix(group < 3 ? dot + 1 : dot);
  }
  return true;
}

}  // namespace

std::string GetVisitorIP(std::string_view forwarded_for, std::string_view remote_ip) {
  // The header as it stands: a list of addresses is kept whole.
  std::string_view address = forwarded_for;
  if (address.empty()) address = remote_ip;
  if (address.starts_with('[')) {
    // "[v6]:port" or "[v6]".
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return std::string(address);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty() || (rest.front() == ':' && Digits(rest.substr(1))))
      return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  // "a.b.c.d:port"; any other text with a colon is an IPv6 address and stays whole.
  const size_t colon = address.find(':');
  if (colon != std::string_view::npos && IsIPv4(address.substr(0, colon)) &&
      Digits(address.substr(colon + 1))) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

}  // namespace http
