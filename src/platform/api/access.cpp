#include "platform/api/access.h"

#include "platform/api/response.h"

namespace api {

bool NeedsToken(Access access) {
  // A route that declares nothing is closed to strangers rather than open.
  return access == Access::kUnset || access == Access::kStaff || access == Access::kAdmin || access == Access::kAdminOrSelf ||
         access == Access::kAdminOrFirstUser;
}

void CheckAccess(const http::Ctx& c, Access access, std::string_view self_param, const CallerResolver& callers) {
  if (!NeedsToken(access)) return;
  const std::optional<Caller> caller = callers.Resolve(c.Header("Authorization"));
  if (!caller || !caller->active) {
    if (access == Access::kAdminOrFirstUser && callers.NoUsersYet()) return;
    throw Error(401, "Unauthorized: this route needs the bearer token of an active user");
  }
  if (access == Access::kStaff || access == Access::kUnset || caller->role_id == kAdminRole) return;
  if (access == Access::kAdminOrSelf && c.Param(self_param) == std::to_string(caller->id)) return;
  throw Error(403, "Forbidden: this route is open to administrators only");
}

}  // namespace api
