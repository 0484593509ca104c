/*
 * Works out which address a request came from and tests addresses against configured networks.
 * HopAddress turns header text into a parsed address, using GetVisitorIP to strip a port;
 * AddressList::Contains and TrustedProxies::ClientOf both go through it and so read a hop alike.
 * ClientOf checks the connection's peer first, then walks the result of Hops backwards.
 * AddressList's constructors fill it through Add, which clears host bits so that Contains can
 * compare prefixes.
 */
#include "platform/http/client_address.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace http {
namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dot-separated groups of one to three digits.
bool IsIPv4(std::string_view s) {
  for (int group = 0; group < 4; ++group) {
    // The last group takes all that is left, so 1.2.3.4.5 fails on "4.5". Only the shape is
    // checked: a group of 999 passes.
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
    // "[::1]:8080" gives "::1". With other text after the bracket, or a colon without a port, the
    // whole input is returned.
    if (rest.empty() || (rest.front() == ':' && Digits(rest.substr(1))))
      return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  // "a.b.c.d:port"; any other text with a colon is an IPv6 address and stays whole.
  const size_t colon = address.find(':');
  // The part before the first colon must look like IPv4, so "::1", with nothing before it, is not
  // cut.
  if (colon != std::string_view::npos && IsIPv4(address.substr(0, colon)) &&
      Digits(address.substr(colon + 1))) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address as a header gives it: quotes, brackets and a port removed; none when it is no
// address (an obfuscated identifier, "unknown").
std::optional<ip::address> HopAddress(std::string_view text) {
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const ip::address address = ip::make_address(GetVisitorIP(text, ""), ec);
  if (ec) return std::nullopt;
  return address.is_v6() && address.to_v6().is_v4_mapped()
             ? ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()))
             : address;
}

// The hops a request passed, first (the client) to last, from X-Forwarded-For, else from the
// "for=" values of Forwarded.
std::vector<std::string_view> Hops(std::string_view forwarded_for, std::string_view forwarded) {
  // The views point into the caller's header text, which must outlive the result.
  std::vector<std::string_view> hops;
  // An empty element between commas is passed on as an empty hop, which ClientOf cannot read and
  // answers with the peer; a trailing comma adds none.
  const auto split = [&](std::string_view list, auto&& each) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      each(Trim(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  };
  if (!Trim(forwarded_for).empty()) {
    split(forwarded_for, [&](std::string_view hop) { hops.push_back(hop); });
  } else {
    split(forwarded, [&](std::string_view element) {
      while (!element.empty()) {
        const size_t semi = element.find(';');
        const std::string_view pair = Trim(element.substr(0, semi));
        // An element can carry other pairs, such as proto=; only for= names a hop, and one without
        // a value is skipped.
        if (pair.size() > 4 && (pair.substr(0, 4) == "for=" || pair.substr(0, 4) == "For=" || pair.substr(0, 4) == "FOR="))
          hops.push_back(pair.substr(4));
        element = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
      }
    });
  }
  return hops;
}

}  // namespace

AddressList::AddressList(std::string_view list, std::string_view setting) {
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find_first_of(", \t", at), list.size());
    const std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (!entry.empty()) Add(entry, setting);
  }
}

AddressList::AddressList(const std::vector<std::string>& entries, std::string_view setting) {
  for (const std::string& entry : entries)
    if (!Trim(entry).empty()) Add(Trim(entry), setting);
}

void AddressList::Add(std::string_view entry, std::string_view setting) {
  const size_t slash = entry.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(entry.substr(0, slash)), ec);
  // Without a slash the entry is a network of one address.
  unsigned prefix = address.is_v4() ? 32 : 128;
  bool bad = static_cast<bool>(ec);
  if (!bad && slash != std::string_view::npos) {
    const std::string_view bits = entry.substr(slash + 1);
    // Digits and length are checked before stoul, which would throw its own exception on other
    // text or on overflow.
    bad = !Digits(bits) || bits.size() > 3 || std::stoul(std::string(bits)) > prefix;
    if (!bad) prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
  }
  if (bad)
    throw std::invalid_argument(std::string(setting) + ": \"" + std::string(entry) + "\" is no address or network");
  if (address.is_v4()) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    v4_.push_back({address.to_v4().to_uint() & mask, mask});
  } else {
    V6 net{address.to_v6().to_bytes(), prefix};
    // Bit 0 is the top bit of byte 0. For /10 the first bit cleared is 0x20 in byte 1.
    for (unsigned bit = prefix; bit < 128; ++bit) net.network[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    v6_.push_back(net);
  }
}

bool AddressList::Contains(std::string_view text) const {
  const std::optional<ip::address> address = HopAddress(text);
  if (!address) return false;
  if (address->is_v4()) {
    const uint32_t value = address->to_v4().to_uint();
    return std::any_of(v4_.begin(), v4_.end(), [&](const V4& n) { return (value & n.mask) == n.network; });
  }
  const auto bytes = address->to_v6().to_bytes();
  return std::any_of(v6_.begin(), v6_.end(), [&](const V6& n) {
    // Only the first prefix bits count; /0 compares none and matches every IPv6 address.
    for (unsigned bit = 0; bit < n.prefix; ++bit) {
      const unsigned char m = static_cast<unsigned char>(0x80u >> (bit % 8));
      if ((bytes[bit / 8] & m) != (n.network[bit / 8] & m)) return false;
    }
    return true;
  });
}

std::string TrustedProxies::ClientOf(std::string_view peer, std::string_view forwarded_for,
                                     std::string_view forwarded) const {
  if (empty() || !Trusts(peer)) return std::string(peer);
  const std::vector<std::string_view> hops = Hops(forwarded_for, forwarded);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const std::optional<ip::address> address = HopAddress(*hop);
    if (!address) return std::string(peer);  // a hop we cannot read: trust nothing before it
    // At the left-most hop there is nothing further to try, so it is returned even when trusted.
    if (!Trusts(*hop) || std::next(hop) == hops.rend()) return address->to_string();
  }
  // Reached only when the headers name no hop.
  return std::string(peer);
}

}  // namespace http
