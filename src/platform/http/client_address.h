// The client's address as the site records it (activity logs, the audit trail).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The X-Forwarded-For header as it stands when it is not empty (a list of addresses is kept
// whole), else the connection's address; a port is removed from "a.b.c.d:port" and
// "[v6]:port" only, so IPv6 addresses stay whole.
std::string GetVisitorIP(std::string_view forwarded_for, std::string_view remote_ip);

// Addresses and networks ("10.0.0.0/8", "::1", "fd00::/8"), IPv4 and IPv6, and whether an
// address lies in one of them. An IPv4-mapped IPv6 address counts as its IPv4 address.
class AddressList {
 public:
  AddressList() = default;
  // From a list separated by commas or spaces, or from one entry per element. Throws
  // std::invalid_argument naming `setting` and the entry that is no address or network.
  AddressList(std::string_view list, std::string_view setting);
  AddressList(const std::vector<std::string>& entries, std::string_view setting);
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // `address` as a header or the server gives it: quotes, brackets and a port are ignored.
  bool Contains(std::string_view address) const;

 private:
  void Add(std::string_view entry, std::string_view setting);
  struct V4 {
    uint32_t network, mask;
  };
  struct V6 {
    std::array<unsigned char, 16> network;
    unsigned prefix;
  };
  std::vector<V4> v4_;
  std::vector<V6> v6_;
};

// The proxies whose forwarding headers are believed: addresses and networks, read from a list
// separated by commas or spaces. A request from a trusted peer comes from the right-most address
// of its X-Forwarded-For (else of its Forwarded "for=" values) that is not itself a trusted proxy
// (the left-most when all are); from any other peer, from the peer, whatever its headers say.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Throws std::invalid_argument naming an entry that is no address or network.
  explicit TrustedProxies(std::string_view list) : proxies_(list, "trusted-proxies") {}
  bool empty() const { return proxies_.empty(); }
  bool Trusts(std::string_view address) const { return proxies_.Contains(address); }
  std::string ClientOf(std::string_view peer, std::string_view forwarded_for, std::string_view forwarded) const;

 private:
  AddressList proxies_;
};

}  // namespace http
