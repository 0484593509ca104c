// Users: staff accounts (list, read, create, update, deactivate), the caller's identity, and
// the sign-in, one-time code and password flows of the same route group.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/user_levels/user_levels.h"
#include "modules/users/paseto.h"
#include "modules/users/records.h"
#include "modules/users/throttle.h"
#include "platform/api/access.h"
#include "platform/config/config.h"
#include "platform/db/query.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/mail/mail.h"
#include "platform/middleware/limiter.h"

namespace users {

// Limits of the code flows. Wrong codes are counted in the code rows themselves, so the count
// holds across processes.
inline constexpr int kWrongCodeLimit = 5;  // wrong codes for one address, username or user
inline constexpr int kIssueLimit = 5;      // codes issued for one address ...
inline constexpr std::chrono::minutes kIssueWindow{10};  // ... within this time
inline constexpr std::chrono::hours kResetCodeLifetime{1};

// What a one-time code is looked up by: the address it was sent to, or the username.
enum class OtpKey { kEmail, kIdentity };

class UsersRepository : public resource::Repository<Users> {
 public:
  explicit UsersRepository(db::Database& db)
      : Repository(db, {.soft_delete = true,
                        .update_columns = records::UpdatedColumns<Users>()}),
        db_(db), otps_(db), forgot_(db) {}

  // Single reads, each one statement with the user's level loaded; NotFound when missing.
  // Deactivated users are found too.
  Users FindOne(uint64_t id) const { return FindWithLevel("id", std::to_string(id)); }
  Users FindByUsername(std::string_view username) const {
    return FindWithLevel("username", username);
  }
  Users FindByKeycloakId(std::string_view keycloak_id) const {
    return FindWithLevel("keycloak_id", keycloak_id);
  }
  // Inserts the first user (users::WriteWhileNoUsers); false once a user exists.
  bool CreateFirst(Users& row);
  // One-time codes, whose `email` is the mailbox (lower case). Inserts `row` unless kIssueLimit
  // codes went to that mailbox within kIssueWindow (false: nothing is written). With `confirm`,
  // that user's address becomes the one given, confirmed, in the same transaction (updated_at
  // keeps its value).
  struct AddressChange {
    int32_t user_id = 0;
    std::string email;  // as the user wrote it
  };
  bool IssueOtp(OneTimePasswords& row, const std::optional<AddressChange>& confirm = std::nullopt);
  // The first active code (lowest id) for `key` = value with that code, expired or not, that
  // has not met the wrong-code limit.
  std::optional<OneTimePasswords> FindOtp(OtpKey key, std::string_view value,
                                          std::string_view code);
  // One wrong code for `key` = value, counted on each of its unexpired active codes; true when
  // that reached kWrongCodeLimit, and those codes are then retired.
  bool CountWrongOtp(OtpKey key, std::string_view value);
  // Retires the other active codes for `key` = value once one has worked.
  void RetireOtherOtps(OtpKey key, std::string_view value, int32_t kept_id);

  // Password-reset codes, by the user's account id, as above.
  bool IssueForgotPassword(ForgotPasswords& row);
  std::optional<ForgotPasswords> FindActiveForgotPassword(std::string_view keycloak_id,
                                                          std::string_view code);
  bool CountWrongForgotPassword(std::string_view keycloak_id);
  // Retires every active reset code of the user, the one just used among them.
  void UseForgotPasswords(std::string_view keycloak_id);

 private:
  Users FindWithLevel(std::string_view column, std::string_view value) const;

  db::Database& db_;
  db::Table<OneTimePasswords> otps_;
  db::Table<ForgotPasswords> forgot_;
};

// The user a request's bearer token names (its stored row, with its level), logged as it is
// handed to the service; none when no token came or it names nobody.
std::optional<Users> UserOf(const api::Bearer& bearer, logging::Logger log = logging::Default());

class UsersService {
 public:
  UsersService(UsersRepository& repo, const user_levels::UserLevelsRepository& levels,
               const identity::KeycloakConfig& keycloak, const mail::SmtpConfig& smtp,
               const config::Config& cfg, logging::Logger log, redis::Client* shared = nullptr);

  // Accounts.
  std::vector<UsersResponse> All(UsersQueryRequest& req);
  UsersResponse Show(uint64_t id);
  UsersResponse ShowByUsername(std::string_view username);
  std::optional<UsersResponse> ShowInfo(const api::Bearer& bearer);
  // `first_run`: the caller was admitted without a token because no user existed; the user is
  // stored only if that still holds when it is written, else the caller is refused (401) and
  // the identity account made for it removed.
  Users Save(const UsersCreateRequest& request, const api::Bearer& bearer, bool first_run = false);
  // `caller` is the one the access check resolved (none when checks are off); a caller who is
  // not an administrator cannot change the privilege-bearing fields.
  void Update(uint64_t id, const UsersUpdateRequest& request, const api::Caller* caller = nullptr);
  void Delete(uint64_t id);

  // Sign-in and flows. `client` is the caller's address: password tries and code requests are
  // limited per address as well as per username or e-mail address (429 with Retry-After).
  boost::json::object Login(const UserLogin& request, std::string_view client);
  ParetoLoginResponse ParetoLogin(const UserLogin& request, std::string_view client);
  void SavePassword(const UserSavePassword& request, const api::Bearer& bearer);
  void ResetPassword(const UserResetPassword& request);
  void ForgotPassword(const UserForgotPassword& request, std::string_view client);
  void OtpRequest(const UserOtpRequest& request, std::string_view client);
  void OtpValidation(const UserOtpValidation& request);
  std::string EmailValidation(const UserEmailValidationRequest& request, std::string_view client);
  std::string SetupEmail(const UserEmailValidationRequest& request, std::string_view client);

 private:
  UsersResponse Map(const Users& row);
  boost::json::object SignIn(const UserLogin& request, std::string_view client);
  Users CheckCredentials(const UserEmailValidationRequest& request, std::string_view client);
  void SendLoginCode(const Users& user, const std::string& email, bool confirm_address, std::string_view client);
  // A password try, counted from now on; refused (429) while the address, or the username for
  // an address that tried it, must wait.
  SignInThrottle::Try AdmitPasswordTry(std::string_view username, std::string_view client);
  // One more code or link for `client`; refused past the hourly allowance.
  void CountCodeRequest(std::string_view client);

  UsersRepository& repo_;
  const user_levels::UserLevelsRepository& levels_;
  const identity::KeycloakConfig& keycloak_;
  const mail::SmtpConfig& smtp_;
  std::string frontend_base_url_;
  std::optional<paseto::Key> pareto_key_;  // none when the setting is not a 32-byte hex key
  SignInThrottle password_tries_;
  middleware::RateLimiter code_requests_;  // by client address
  logging::Logger log_;
};

class UsersModule : public resource::Module {
 public:
  explicit UsersModule(resource::Context& ctx)
      : repository(ctx.db),
        service(repository, ctx.Get<user_levels::UserLevelsModule>().service.Repository(), ctx.keycloak,
                ctx.smtp, ctx.cfg, ctx.log, ctx.shared) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() {
    return {&db::SchemaOf<ForgotPasswords>(), &db::SchemaOf<OneTimePasswords>(), &db::SchemaOf<Users>()};
  }

  UsersRepository repository;
  UsersService service;
};

}  // namespace users
