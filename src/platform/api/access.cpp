/*
 * Decides whether a request may go on, in stages that pass their result through request-local
 * values. CheckAccess judges the rule and hands back the caller, which the route's guard stores
 * under kCallerLocal. CheckPolicy then reads that caller through ResolvedCaller, so it does
 * nothing when none was stored. CheckAudience does not refuse a stranger itself: it stores either
 * an active caller or the published-only mark. BearerOf prefers the stored caller to resolving the
 * header again.
 */
#include "platform/api/access.h"

#include "platform/api/response.h"

namespace api {

bool NeedsToken(Access access) {
  // A route that declares nothing is closed to strangers rather than open.
  return access == Access::kUnset || access == Access::kStaff || access == Access::kAdmin || access == Access::kAdminOrSelf ||
         access == Access::kAdminOrFirstUser;
}

std::optional<Caller> CheckAccess(const http::Ctx& c, Access access, std::string_view self_param,
                                  const CallerResolver& callers) {
  if (!NeedsToken(access)) return std::nullopt;
  const std::optional<Caller> caller = callers.Resolve(c.Header("Authorization"));
  if (!caller || !caller->active) {
    // Reached for a missing or unknown token and for a deactivated user alike; the user store is
    // asked only once the caller has failed.
    if (access == Access::kAdminOrFirstUser && callers.NoUsersYet()) return std::nullopt;
    throw Error(401, std::string(kNeedsToken));
  }
  if (access == Access::kStaff || access == Access::kUnset || caller->role_id == kAdminRole) return caller;
  // The ids are compared as text, so a path id of "07" does not match the caller whose id is 7.
  if (access == Access::kAdminOrSelf && c.Param(self_param) == std::to_string(caller->id)) return caller;
  throw Error(403, "Forbidden: this route is open to administrators only");
}

void CheckPolicy(http::Ctx& c, const AccessRule& rule, const AccessPolicy& policy) {
  const Caller* caller = ResolvedCaller(c);
  if (!caller) return;  // a route open to anyone
  if (policy.own_records_only && rule.owner && caller->role_id != kAdminRole) {
    const Owner owner = rule.owner(c);
    // An optional without a value differs from every id, so a record with no recorded creator is
    // refused to staff, while the author test below lets a missing author pass.
    if (owner.found && owner.user_id != caller->id) throw Error(403, std::string(kNotOwner));
  }
  if (policy.no_self_approval && rule.author) {
    const Owner author = rule.author(c);
    if (author.found && author.user_id == caller->id) throw Error(403, std::string(kOwnWork));
  }
}

namespace {
constexpr std::string_view kPublishedOnlyLocal = "published-only";
}  // namespace

void CheckAudience(http::Ctx& c, const CallerResolver& callers) {
  std::optional<Caller> caller;
  if (!c.Header("Authorization").empty()) caller = callers.Resolve(c.Header("Authorization"));
  if (caller && caller->active) c.SetLocal(std::string(kCallerLocal), *caller);
  else c.SetLocal(std::string(kPublishedOnlyLocal), true);
}

bool PublishedOnly(const http::Ctx& c) { return c.Local(kPublishedOnlyLocal) != nullptr; }

const Caller* ResolvedCaller(const http::Ctx& c) {
  const std::any* local = c.Local(kCallerLocal);
  return local ? std::any_cast<Caller>(local) : nullptr;
}

Bearer BearerOf(const http::Ctx& c) {
  Bearer out;
  const std::string_view authorization = c.Header("Authorization");
  out.sent = !authorization.empty();
  if (!out.sent) return out;
  if (const Caller* resolved = ResolvedCaller(c)) {
    out.caller = *resolved;
  } else if (const std::any* local = c.Local(kCallersLocal)) {
    out.caller = (*std::any_cast<const CallerResolver*>(local))->Resolve(authorization);
  }
  return out;
}

}  // namespace api
