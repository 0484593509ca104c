// A private instance of the identity stand-in (tools/identity/server.js) on a port of its own, for
// tests that count what reaches the identity server: it writes one line per request it answers
// (method, path, status) to a log only this test reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/config/config.h"

namespace support {

class IdentityStandIn {
 public:
  // The realm, client and administrative account of `settings`, on a free loopback port.
  explicit IdentityStandIn(const config::KeycloakSettings& settings);
  ~IdentityStandIn();
  IdentityStandIn(const IdentityStandIn&) = delete;
  IdentityStandIn& operator=(const IdentityStandIn&) = delete;

  // `settings` pointed at this instance.
  config::KeycloakSettings Settings() const { return settings_; }
  // Requests it answered whose log line holds `text` (e.g. "POST /realms/dealer/... 401").
  int CountAnswered(const std::string& text) const;
  // Password grants it refused: the tries that reached it and failed.
  int RefusedGrants() const;

 private:
  config::KeycloakSettings settings_;
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace support
