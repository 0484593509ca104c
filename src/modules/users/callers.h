// The callers the access rules check: the user a bearer token names.
#pragma once

#include "modules/users/users.h"
#include "platform/api/access.h"

namespace users {

class UsersCallers : public api::CallerResolver {
 public:
  UsersCallers(const UsersRepository& repo, const identity::KeycloakConfig& keycloak)
      : repo_(repo), keycloak_(keycloak) {}
  // The token must verify locally and name a stored user; no log line, unlike GetUserInfo.
  std::optional<api::Caller> Resolve(std::string_view authorization) const override;
  bool NoUsersYet() const override;

 private:
  const UsersRepository& repo_;
  const identity::KeycloakConfig& keycloak_;
};

}  // namespace users
