/*
 * Turns an Authorization value into a stored user in three steps, stripping the prefix, verifying
 * the token and looking up its subject; a failure these steps expect gives nullopt, while other
 * exceptions pass through.
 */
#include "modules/users/callers.h"

namespace users {

std::optional<api::Caller> UsersCallers::Resolve(std::string_view authorization) const {
  std::string_view token = authorization;
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return std::nullopt;
  boost::json::object claims;
  try {
    claims = keycloak_.VerifyToken(token);
  } catch (const identity::IdentityError&) {
    return std::nullopt;
  }
  const boost::json::value* sub = claims.if_contains("sub");
  if (!sub || !sub->is_string()) return std::nullopt;
  try {
    Users user = repo_.FindByKeycloakId(sub->get_string());
    api::Caller caller{user.id, user.user_role_id, user.is_active.value_or(true), {}};
    // Moved last, because the line above still reads ids from user.
    caller.record = std::move(user);
    return caller;
  } catch (const db::NotFound&) {
    return std::nullopt;
  }
}

bool UsersCallers::NoUsersYet() const { return repo_.Table().Query().Count() == 0; }

}  // namespace users
