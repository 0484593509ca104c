// Client of the OpenID Connect identity server that holds every account and password: sign-in
// and refresh through the realm's token endpoint, account administration through its admin
// REST API, and local verification of the access tokens it signs.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/config/config.h"

namespace identity {

// Every failure of this client; what() is the message the caller passes on.
class IdentityError : public base::PeerFailure {
 public:
  using base::PeerFailure::PeerFailure;
};

inline constexpr std::string_view kInvalidCredentials = "Invalid User Credentials";
inline constexpr std::string_view kAdminSignInFailed = "Something wrong with the credentials or url";
inline constexpr std::string_view kCreateUserFailed = "Oh no!, failed to create user :(";
inline constexpr std::string_view kSetPasswordFailed = "Oh no!, failed to set password :(";
// An outage (unreachable, timed out or 5xx), told apart from a refusal: base::PeerUnavailable.
inline constexpr std::string_view kUnavailable = "identity server unavailable";

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{15000};  // whole request
  // A signing key id the cache does not know makes the client fetch the realm's keys again,
  // at most once per this interval.
  std::chrono::milliseconds keys_refetch_interval{std::chrono::seconds(10)};
  // A token that passed VerifyToken is remembered, by the SHA-256 of its text, until it
  // expires, so later calls with it skip the signature check: at most this many, the oldest
  // dropped first. 0 remembers none.
  size_t verified_tokens = 4096;
  // Extra CA bundle for an https endpoint; empty uses the system's trust store.
  std::string ca_file;
};

// Built once from the [keycloak] settings and shared by every request; copies share the key
// cache. Each call opens its own connection.
class KeycloakConfig {
 public:
  explicit KeycloakConfig(config::KeycloakSettings settings, Options options = {});

  // Password grant (scope "openid"). Returns the server's token record unchanged
  // (access_token, id_token, expires_in, refresh_expires_in, refresh_token, token_type,
  // not-before-policy, session_state, scope). Any failure: kInvalidCredentials.
  boost::json::object Login(const std::string& username, const std::string& password) const;

  // Refresh-token grant; as Login.
  boost::json::object RefreshToken(const std::string& refresh_token) const;

  // Creates an enabled account in the configured group and sets its (non-temporary)
  // password; returns the account id. Failures: kAdminSignInFailed, kCreateUserFailed (also
  // for a name the server's user profile refuses: over 255 characters, or with a character
  // such as < > & " $ % ! # ? ; * / \ | ^ = [ ] { } ( ); the warning logged says which),
  // kSetPasswordFailed (the account then exists without a password).
  std::string CreateUser(const std::string& fullname, const std::string& email, const std::string& username,
                         const std::string& password) const;

  // Sets first and last name to `fullname` and the e-mail. Failures: kAdminSignInFailed or the
  // server's own error text; for a name or address its user profile refuses, the fields with
  // their error keys ("firstName: error-person-name-invalid-character, lastName: ...").
  void UpdateUser(const std::string& user_id, const std::string& fullname, const std::string& email) const;

  // Sets a non-temporary password, authorised by `bearer_token`. Failure: kSetPasswordFailed.
  void SetPassword(const std::string& bearer_token, const std::string& user_id, const std::string& password) const;

  // Signs the administrative account in, then SetPassword with its token.
  void SetPasswordWithoutToken(const std::string& user_id, const std::string& password) const;

  // Removes an account (used to undo a creation whose local record could not be stored).
  void DeleteUser(const std::string& user_id) const;

  // Checks an access token locally against the realm's published signing keys: RS256
  // signature, issuer and expiry. Returns its claims; throws IdentityError when refused. A
  // token verified before answers from memory while it is current and the key set it was
  // checked against is unchanged; an expired one is refused all the same.
  boost::json::object VerifyToken(std::string_view access_token) const;

  // "{endpoint}/realms/{realm}", the issuer every genuine token names.
  const std::string& Issuer() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace identity
