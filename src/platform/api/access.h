// Who may call a route. Every route declares one rule beside its documentation; the rule is
// enforced before the handler runs, and the API document shows the bearer token exactly where
// it is needed.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/config/config.h"
#include "platform/http/context.h"

namespace api {

enum class Access {
  kUnset,              // not declared (a route must say who may call it): treated as staff
  kPublic,             // anyone
  kStaff,              // a valid bearer token naming an active user
  kAdmin,              // the same, with the administrator role
  kAdminOrSelf,        // an administrator, or the user the path's id names
  kAdminOrFirstUser,   // an administrator; anyone while no user exists yet (first run)
  kChecksItsCaller,    // the handler resolves the caller and answers a refusal itself
};

// Who a write or a decision is about, for the access policy's options: `found` is false when
// the request names no such record (the handler answers that as it always does); `user_id` is
// none when no user is recorded for it.
struct Owner {
  bool found = false;
  std::optional<int64_t> user_id;
};
// Reads that user for a request, once its caller is admitted and its body read.
using OwnerLookup = std::function<Owner(http::Ctx&)>;

// A route's rule; `self_param` names the path parameter holding the user id for kAdminOrSelf.
struct AccessRule {
  Access access = Access::kUnset;
  std::string self_param;
  // A read that shows staff more than the public (unpublished rows, every sort key): without
  // the bearer token of an active user, the route sees PublishedOnly(c).
  bool published_for_public = false;
  // A write on one record: its creator (with [auth] own-records-only, staff change only their own).
  OwnerLookup owner;
  // A decision on someone's work: its author (with [auth] no-self-approval, never the caller).
  OwnerLookup author;
  // Replies hold users' personal data (or tokens): never stored by any cache.
  bool personal = false;
};

// How the rules are applied: `enforce` false leaves every route open; the two options narrow
// what staff may do (both off by default).
struct AccessPolicy {
  bool enforce = true;
  bool own_records_only = false;
  bool no_self_approval = false;
  static AccessPolicy From(const config::AuthConfig& auth) {
    return {auth.enforce, auth.own_records_only, auth.no_self_approval};
  }
};

// True when the rule needs a bearer token (the document's `security`).
bool NeedsToken(Access access);

// The caller a bearer token names.
struct Caller {
  int64_t id = 0;
  int32_t role_id = 0;
  bool active = false;
  // The resolver's own record of the caller (the users module keeps the user's stored row), so
  // the services that need more than the id read it without resolving the token again.
  std::any record;
};

// The caller as a service receives it: whether the request came with an Authorization header,
// and the caller it names (none when it names nobody; a deactivated user is named).
struct Bearer {
  bool sent = false;
  std::optional<Caller> caller;
};

// Resolves callers for the access check; the users module provides it.
class CallerResolver {
 public:
  virtual ~CallerResolver() = default;
  // The user the raw Authorization header names; none for no, bad or unknown tokens.
  virtual std::optional<Caller> Resolve(std::string_view authorization) const = 0;
  // Whether no user exists yet.
  virtual bool NoUsersYet() const = 0;
};

// The administrator role.
inline constexpr int32_t kAdminRole = 1;

// The refusal of a route that needs a token, to a request without a valid one.
inline constexpr std::string_view kNeedsToken =
    "Unauthorized: this route needs the bearer token of an active user";
inline constexpr std::string_view kNotOwner =
    "Forbidden: staff may change only the records they created";
inline constexpr std::string_view kOwnWork =
    "Forbidden: the author of this work may not decide on it";

// Checks `access` for the request; throws Error 401 (no, bad or deactivated caller) or 403 (not
// allowed). `self_param` names the path parameter holding the user id for kAdminOrSelf. Returns
// the caller it resolved (none for rules that need no token).
std::optional<Caller> CheckAccess(const http::Ctx& c, Access access, std::string_view self_param,
                                  const CallerResolver& callers);

// The policy's options for an admitted request whose body was read: 403 kNotOwner when staff
// change a record someone else (or no one) created, 403 kOwnWork when the caller decides on
// their own work (administrators included).
void CheckPolicy(http::Ctx& c, const AccessRule& rule, const AccessPolicy& policy);

// The request-local value set when a route open while no user exists admitted a caller without
// a token: the write must then be made as a first run (users::WriteWhileNoUsers).
inline constexpr std::string_view kFirstRunLocal = "first-run";
inline bool FirstRun(const http::Ctx& c) { return c.Local(kFirstRunLocal) != nullptr; }

// The request-local value under which the route keeps the caller its access check resolved, so
// what runs after the handler (the audit trail) need not resolve the token again.
inline constexpr std::string_view kCallerLocal = "caller";
// That caller; null when the check resolved none.
const Caller* ResolvedCaller(const http::Ctx& c);

// The request-local value under which a route that reads its caller (Operation::Bearer) finds
// the resolver, for a caller its access check did not resolve.
inline constexpr std::string_view kCallersLocal = "callers";
// The request's bearer for its services: the caller the access check resolved, or the one the
// Authorization header names, resolved now (the checks off, or a rule that needs no token).
Bearer BearerOf(const http::Ctx& c);

// Whether a read may return published rows only (the public's view of content).
struct Published {
  bool only = false;
  // Refuses a row the caller may not see as if it did not exist.
  void Check(const std::optional<bool>& is_published) const {
    if (only && !is_published.value_or(false)) throw base::NotFound();
  }
};

// Reads of a route marked published_for_public: run the rule's part of the check, resolving the
// caller when a token is sent.
void CheckAudience(http::Ctx& c, const CallerResolver& callers);
// True when the request may see published rows only (a stranger on a route marked
// published_for_public, with the checks on): unpublished rows then answer as missing ones do,
// and lists order only by the keys their row declares SortedForPublic.
bool PublishedOnly(const http::Ctx& c);

}  // namespace api
