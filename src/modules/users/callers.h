// The callers the access rules check: the user a bearer token names.
#pragma once

#include "modules/users/users.h"
#include "platform/api/access.h"

namespace users {

class UsersCallers : public api::CallerResolver {
 public:
  UsersCallers(const UsersRepository& repo, const identity::KeycloakConfig& keycloak)
      : repo_(repo), keycloak_(keycloak) {}
  // "Bearer " (exact case, one space) is removed from a value longer than 6 characters; the
  // rest must be an access token of the realm that verifies locally, and its `sub` names the
  // user by keycloak_id. The caller's record is that user's row, with its level.
  std::optional<api::Caller> Resolve(std::string_view authorization) const override;
  bool NoUsersYet() const override;

 private:
  const UsersRepository& repo_;
  const identity::KeycloakConfig& keycloak_;
};

}  // namespace users
