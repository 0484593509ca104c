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

// The proxies whose forwarding headers are believed: addresses and networks ("10.0.0.0/8",
// "::1"), read from a list separated by commas or spaces. A request from a trusted peer comes
// from the right-most address of its X-Forwarded-For (else of its Forwarded "for=" values) that
// is not itself a trusted proxy (the left-most when all are); from any other peer, from the
// peer, whatever its headers say.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Throws std::invalid_argument naming an entry that is no address or network.
  explicit TrustedProxies(std::string_view list);
  bool empty() const { return v4_.empty() && v6_.empty(); }
  bool Trusts(std::string_view address) const;
  std::string ClientOf(std::string_view peer, std::string_view forwarded_for, std::string_view forwarded) const;

 private:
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

}  // namespace http
