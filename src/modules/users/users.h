// Users: staff accounts (list, read, create, update, deactivate), the caller's identity, and
// the sign-in, one-time code and password flows of the same route group.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/user_levels/user_levels.h"
#include "modules/users/paseto.h"
#include "modules/users/records.h"
#include "platform/config/config.h"
#include "platform/db/query.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/mail/mail.h"

namespace users {

class UsersRepository : public resource::Repository<Users> {
 public:
  explicit UsersRepository(db::Database& db)
      : Repository(db, {.soft_delete = true,
                        .update_columns = {"username", "email", "fullname", "address", "phone_number",
                                           "work_type", "gender_type", "identity_type", "identity_group",
                                           "identity_group_number", "identity_number", "date_of_birth",
                                           "last_education", "degree", "whatsapp_number", "last_job_title",
                                           "user_role_id", "user_level_id", "status_id"}}),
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
  // The confirmed address of a user (updated_at keeps its value).
  void SetConfirmedEmail(uint64_t id, const std::string& email) {
    Table().Update(id, {db::Assignment{"email", db::ToParam(email)},
                       db::Assignment{"is_email_updated", db::ToParam(true)}});
  }

  void CreateOtp(OneTimePasswords& row) { otps_.Insert(row); }
  // The first code (lowest id) sent to `column` = value with that code.
  std::optional<OneTimePasswords> FindOtp(std::string_view column, std::string_view value,
                                          std::string_view code);

  void CreateForgotPassword(ForgotPasswords& row) { forgot_.Insert(row); }
  std::optional<ForgotPasswords> FindActiveForgotPassword(std::string_view keycloak_id,
                                                          std::string_view code);
  void UseForgotPassword(uint64_t id) {
    forgot_.Update(id, {db::Assignment{"is_active", db::ToParam(false)}},
                   /*touch_updated_at=*/true);
  }

 private:
  Users FindWithLevel(std::string_view column, std::string_view value) const;

  db::Database& db_;
  db::Table<OneTimePasswords> otps_;
  db::Table<ForgotPasswords> forgot_;
};

// The calling user, from the raw Authorization header: "Bearer " (exact case, one space) is
// removed from a value longer than 6 characters, the rest must be an access token of the
// realm that verifies locally, and its `sub` names the user by keycloak_id. None when any of
// that fails. One database query per resolved caller.
std::optional<Users> GetUserInfo(const UsersRepository& repo,
                                 const identity::KeycloakConfig& keycloak,
                                 std::string_view authorization,
                                 logging::Logger log = logging::Default());

class UsersService {
 public:
  UsersService(UsersRepository& repo, const user_levels::UserLevelsRepository& levels,
               const identity::KeycloakConfig& keycloak, const mail::SmtpConfig& smtp,
               const config::Config& cfg, logging::Logger log);

  // Accounts.
  std::vector<UsersResponse> All(UsersQueryRequest& req);
  UsersResponse Show(uint64_t id);
  UsersResponse ShowByUsername(std::string_view username);
  std::optional<UsersResponse> ShowInfo(std::string_view authorization);
  Users Save(const UsersCreateRequest& request, std::string_view authorization);
  void Update(uint64_t id, const UsersUpdateRequest& request);
  void Delete(uint64_t id);

  // Sign-in and flows.
  boost::json::object Login(const UserLogin& request);
  ParetoLoginResponse ParetoLogin(const UserLogin& request);
  void SavePassword(const UserSavePassword& request, std::string_view authorization);
  void ResetPassword(const UserResetPassword& request);
  void ForgotPassword(const UserForgotPassword& request);
  void OtpRequest(const UserOtpRequest& request);
  void OtpValidation(const UserOtpValidation& request);
  std::string EmailValidation(const UserEmailValidationRequest& request);
  std::string SetupEmail(const UserEmailValidationRequest& request);

 private:
  UsersResponse Map(const Users& row);
  boost::json::object SignIn(const UserLogin& request);
  Users CheckCredentials(const UserEmailValidationRequest& request);
  void SendLoginCode(const Users& user, const std::string& email);

  UsersRepository& repo_;
  const user_levels::UserLevelsRepository& levels_;
  const identity::KeycloakConfig& keycloak_;
  const mail::SmtpConfig& smtp_;
  std::string frontend_base_url_;
  std::optional<paseto::Key> pareto_key_;  // none when the setting is not a 32-byte hex key
  logging::Logger log_;
};

class UsersModule : public resource::Module {
 public:
  explicit UsersModule(resource::Context& ctx)
      : repository(ctx.db),
        service(repository, ctx.Get<user_levels::UserLevelsModule>().service.Repository(), ctx.keycloak,
                ctx.smtp, ctx.cfg, ctx.log) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() {
    return {&db::SchemaOf<ForgotPasswords>(), &db::SchemaOf<OneTimePasswords>(), &db::SchemaOf<Users>()};
  }

  UsersRepository repository;
  UsersService service;
};

}  // namespace users
