// Users: staff accounts mirrored from the identity server, and the records of the sign-in,
// one-time code and password flows.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "modules/user_levels/records.h"
#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"

namespace users {

// A row of the users table, with the single kFields list below driving both the columns and the
// request fields. A member that kFields does not name, such as user_levels, is not a column.
// Adding a column takes a member and a kFields entry, whose flags decide which requests carry it.
struct Users {
  static constexpr std::string_view kTable = "users";
  int32_t id = 0;
  std::string username;
  std::string email;
  std::string fullname;
  std::optional<std::string> address;
  std::optional<std::string> phone_number;
  std::optional<std::string> work_type;
  std::optional<std::string> gender_type;
  std::optional<std::string> identity_type;
  std::optional<std::string> identity_group;
  std::optional<std::string> identity_group_number;
  std::optional<std::string> identity_number;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> last_education;
  std::optional<std::string> degree;
  std::optional<std::string> whatsapp_number;
  std::optional<std::string> last_job_title;
  // Required in both requests. The column is a plain integer with no foreign key, while
  // user_level_id below references user_levels, so this declaration does not make the database
  // check that the role exists.
  int32_t user_role_id = 0;
  int32_t user_level_id = 0;
  // Ties the row to its identity server account: UsersCallers::Resolve finds the user by matching
  // it to the token's sub. Its flag in kFields is 0, so it is not a field of the create or update
  // request.
  std::optional<std::string> keycloak_id;
  // Carried by the update request only; the column default is 1.
  std::optional<int32_t> status_id;
  std::optional<int32_t> created_by_id;
  std::optional<std::string> profile_picture_path;
  std::optional<std::string> temp_password;  // kept for stored data; never written
  std::optional<bool> is_email_updated;
  // May be unset, and UsersCallers::Resolve then takes the user as active; code that tests it
  // needs the same rule to agree with the access checks.
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // The user's level, loaded with the row by the single reads (not a column).
  std::optional<user_levels::UserLevels> user_levels;

  // Both account requests carry the profile, in an order of their own (below); the update adds
  // statusId, and the create a password, which goes to the identity server and never to the row
  // (UsersCreateRequest). The reply is written out: it joins the level's alias.
  static constexpr auto kFields = records::Declare(
      //             column                   member                         key                    type                               rules                             appears in
      records::Field("id",                    &Users::id,                    "id",                  db::Serial,                        "",                               0),
      records::Field("username",              &Users::username,              "username",            db::Varchar,                       "required,lowercase,visibleascii", records::kInput),
      records::Field("email",                 &Users::email,                 "email",               db::Varchar,                       "required,email",                 records::kInput),
      records::Field("fullname",              &Users::fullname,              "fullname",            db::Varchar,                       "required",                       records::kInput),
      records::Field("address",               &Users::address,               "address",             db::Varchar,                       "",                               records::kInput),
      records::Field("phone_number",          &Users::phone_number,          "phoneNumber",         db::Varchar,                       "",                               records::kInput),
      records::Field("work_type",             &Users::work_type,             "workType",            db::Varchar,                       "",                               records::kInput),
      records::Field("gender_type",           &Users::gender_type,           "genderType",          db::Varchar,                       "",                               records::kInput),
      records::Field("identity_type",         &Users::identity_type,         "identityType",        db::Varchar,                       "",                               records::kInput),
      records::Field("identity_group",        &Users::identity_group,        "identityGroup",       db::Varchar,                       "",                               records::kInput),
      records::Field("identity_group_number", &Users::identity_group_number, "identityGroupNumber", db::Varchar,                       "",                               records::kInput),
      records::Field("identity_number",       &Users::identity_number,       "identityNumber",      db::Varchar,                       "",                               records::kInput),
      records::Field("date_of_birth",         &Users::date_of_birth,         "dateOfBirth",         db::Varchar,                       "",                               records::kInput),
      records::Field("last_education",        &Users::last_education,        "lastEducation",       db::Varchar,                       "",                               records::kInput),
      records::Field("degree",                &Users::degree,                "degree",              db::Varchar,                       "",                               records::kInput),
      records::Field("whatsapp_number",       &Users::whatsapp_number,       "whatsappNumber",      db::Varchar,                       "",                               records::kInput),
      records::Field("last_job_title",        &Users::last_job_title,        "lastJobTitle",        db::Varchar,                       "",                               records::kInput),
      records::Field("user_role_id",          &Users::user_role_id,          "userRoleId",          db::Int4,                          "required",                       records::kInput),
      records::Field("user_level_id",         &Users::user_level_id,         "userLevelId",         db::Int4.References("user_levels"), "required",                      records::kInput),
      records::Field("keycloak_id",           &Users::keycloak_id,           "keycloakId",          db::Varchar,                       "",                               0),
      records::Field("status_id",             &Users::status_id,             "statusId",            db::Int4.Default("1"),             "",                               records::kUpdate),
      records::Field("created_by_id",         &Users::created_by_id,         "createdById",         db::Int4,                          "",                               0),
      records::Field("profile_picture_path",  &Users::profile_picture_path,  "profilePicturePath",  db::Varchar,                       "",                               0),
      records::Field("temp_password",         &Users::temp_password,         "tempPassword",        db::Varchar,                       "",                               0),
      records::Field("is_email_updated",      &Users::is_email_updated,      "isEmailUpdated",      db::Bool.Default("false"),         "",                               0),
      records::Field("is_active",             &Users::is_active,             "isActive",            db::Bool.Default("true"),          "",                               0),
      records::Field("created_at",            &Users::created_at,            "createdAt",           db::CreatedAt,                     "",                               0),
      records::Field("updated_at",            &Users::updated_at,            "updatedAt",           db::UpdatedAt,                     "",                               0));
  // The 18 keys are those marked kInput in kFields, in another order: userLevelId and userRoleId
  // come right after fullname here but close the profile there. Keep the two sets equal when a
  // field is added or its flag changes.
  static constexpr auto kCreateOrder = records::Keys(
      "username", "email", "fullname", "userLevelId", "userRoleId", "phoneNumber", "address", "workType", "genderType",
      "identityType", "identityGroup", "identityGroupNumber", "identityNumber", "dateOfBirth", "lastEducation", "degree",
      "whatsappNumber", "lastJobTitle");
  // Built from kCreateOrder so that the two cannot drift apart; statusId, the one kUpdate field,
  // comes last as the 19th key.
  static constexpr auto kUpdateOrder = records::Append(kCreateOrder, "statusId");
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// The stored row in table form: the column names, plus `user_levels` (the loaded level, or
// null).
boost::json::object StoredUserJson(const Users& row);
// The record StoredUserJson writes, as the API document describes it.
struct StoredUser : Users {
  template <class V>
  void Fields(V& v) {
    // The columns come first, under their table names (user_role_id, not userRoleId), and the
    // loaded level is added as one more member.
    Columns(v);
    v("user_levels", user_levels);
  }
};

// A one-time code with its lifetime and its count of wrong guesses. Three members bound its use:
// valid_until by time, attempts by wrong guesses, and is_active, which turns false once the code
// is retired.
struct OneTimePasswords {
  static constexpr std::string_view kTable = "one_time_passwords";
  int32_t id = 0;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> identity;  // username, for codes sent before sign-in
  // Text, not a number, so that leading zeros survive: 004217 as an integer would be 4217.
  std::string otp_code;
  records::Timestamp valid_until{};
  bool is_active = false;  // false once retired: another code worked, or too many wrong ones
  records::Timestamp created_at{};
  int32_t attempts = 0;  // wrong codes given for this address or username while it was active

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("email", email, db::Varchar);
    v("name", name, db::Varchar);
    v("identity", identity, db::Varchar);
    v("otp_code", otp_code, db::Varchar);
    // The database adds the 10 minutes by its own clock when an insert leaves the column out; the
    // text of the code mails names the same period.
    v("valid_until", valid_until, db::Timestamptz.Default("(NOW() + INTERVAL '10 minutes')"));
    v("is_active", is_active, db::Bool);
    v("created_at", created_at, db::CreatedAt);
    v("attempts", attempts, db::Int4.NotNull().Default("0"));
  }
};

// A password reset request. It has no expiry column as one_time_passwords has: the hour is counted
// from created_at, so a row created at 09:00 ends at 10:00 and changing created_at would move that
// end.
struct ForgotPasswords {
  static constexpr std::string_view kTable = "forgot_passwords";
  int32_t id = 0;
  std::string keycloak_id;
  std::string code_request;
  bool is_active = false;  // false once used, or retired: another code worked, too many wrong
  records::Timestamp created_at{};  // a code expires an hour after it
  records::Timestamp updated_at{};
  int32_t attempts = 0;  // wrong codes given for this user while it was active

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("keycloak_id", keycloak_id, db::Varchar);
    v("code_request", code_request, db::Varchar);
    v("is_active", is_active, db::Bool);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
    v("attempts", attempts, db::Int4.NotNull().Default("0"));
  }
};

// ---- account requests -------------------------------------------------------------------------

// The password is the identity server's alone: it is read after the profile and never stored.
struct UsersCreateRequest : records::Input<Users, records::kCreate> {
  // kFields has no password entry, so Users::Columns never shows this value to a visitor and it
  // has no column to land in.
  std::string password;

  template <class V>
  void Fields(V& v) {
    Input::Fields(v);
    v("password", password, "required,secret");
  }
};

// Adds nothing of its own: the profile and statusId come from the kInput and kUpdate fields of
// Users, and a password is not among them.
struct UsersUpdateRequest : records::Input<Users, records::kUpdate> {};

// The typed filters of the user list, made by UsersQueryRequestContext::ToParamRequest. An empty
// optional means no filter, so a request with none set adds no condition at all.
struct UsersQueryRequest {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> fullname;
  std::optional<std::string> phone_number;
  std::optional<std::string> work_type;
  std::optional<std::string> gender_type;
  std::optional<std::string> identity_type;
  std::optional<std::string> identity_group;
  std::optional<std::string> identity_group_number;
  std::optional<std::string> identity_number;
  // Wider than the int32_t column, so a number such as 3000000000 can be held here instead of
  // wrapping to another id.
  std::optional<int64_t> user_role_id;
  std::optional<int64_t> status_id;
  api::Pagination pagination;

  void Where(db::Query<Users>& q) const {
    // Names are matched with LIKE and the other filters by equality. With username "budi" and
    // status_id 1 set, two conditions are added, a LIKE on username and status_id = ?.
    if (username) q.WhereLike("username", *username);
    if (fullname) q.WhereLike("fullname", *fullname);
    if (email) q.Where("email = ?", *email);
    if (phone_number) q.Where("phone_number = ?", *phone_number);
    if (work_type) q.Where("work_type = ?", *work_type);
    if (gender_type) q.Where("gender_type = ?", *gender_type);
    if (identity_type) q.Where("identity_type = ?", *identity_type);
    if (identity_group) q.Where("identity_group = ?", *identity_group);
    if (identity_group_number) q.Where("identity_group_number = ?", *identity_group_number);
    if (identity_number) q.Where("identity_number = ?", *identity_number);
    if (user_role_id) q.Where("user_role_id = ?", *user_role_id);
    if (status_id) q.Where("status_id = ?", *status_id);
  }
};

// The same filters as they arrive in the query, still text. Each starts as an empty string, so a
// parameter left out and one given with no value look alike here.
struct UsersQueryRequestContext {
  std::string username, email, fullname, phone_number, work_type, gender_type, identity_type,
      identity_group, identity_group_number, identity_number, user_role_id, status_id;

  template <class V>
  void Fields(V& v) {
    v("username", username);
    v("email", email);
    v("fullname", fullname);
    v("phoneNumber", phone_number);
    v("workType", work_type);
    v("genderType", gender_type);
    v("identityType", identity_type);
    v("identityGroup", identity_group);
    v("identityGroupNumber", identity_group_number);
    v("identityNumber", identity_number);
    // userRoleId=3 is the text "3" here, then goes through IntFilter in ToParamRequest and reaches
    // Where as a number for user_role_id = ?.
    v("userRoleId", user_role_id);
    v("statusId", status_id);
  }
  UsersQueryRequest ToParamRequest() const {
    using api::TextFilter;
    // pagination is not set here and keeps its default. Designated initialisers must follow the
    // order of the members in UsersQueryRequest, so a new filter goes at the same place in both.
    return {.username = TextFilter(username),
            .email = TextFilter(email),
            .fullname = TextFilter(fullname),
            .phone_number = TextFilter(phone_number),
            .work_type = TextFilter(work_type),
            .gender_type = TextFilter(gender_type),
            .identity_type = TextFilter(identity_type),
            .identity_group = TextFilter(identity_group),
            .identity_group_number = TextFilter(identity_group_number),
            .identity_number = TextFilter(identity_number),
            .user_role_id = api::IntFilter(user_role_id),
            .status_id = api::IntFilter(status_id)};
  }
};

// The user as the API returns it. identity_group, identity_group_number, last_job_title,
// temp_password and is_email_updated exist on the row but are left out, and user_level_group is
// the one value that does not come from the row's own columns.
struct UsersResponse {
  int32_t id = 0;
  std::string username;
  std::string email;
  std::string fullname;
  std::optional<std::string> address;
  std::optional<std::string> phone_number;
  std::optional<std::string> whatsapp_number;
  std::optional<std::string> work_type;
  std::optional<std::string> gender_type;
  std::optional<std::string> identity_type;
  std::optional<std::string> degree;
  std::optional<std::string> identity_number;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> last_education;
  std::optional<std::string> keycloak_id;
  int32_t user_role_id = 0;
  int32_t user_level_id = 0;
  // A plain string, so a level that could not be read shows as an empty text, not as null.
  std::string user_level_group;
  std::optional<int32_t> status_id;
  std::optional<int32_t> created_by_id;
  std::optional<std::string> profile_picture_path;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("username", username);
    v("email", email);
    v("fullname", fullname);
    v("address", address);
    v("phoneNumber", phone_number);
    v("whatsappNumber", whatsapp_number);
    v("workType", work_type);
    v("genderType", gender_type);
    v("identityType", identity_type);
    v("degree", degree);
    v("identityNumber", identity_number);
    v("dateOfBirth", date_of_birth);
    v("lastEducation", last_education);
    v("keycloakId", keycloak_id);
    v("userRoleId", user_role_id);
    v("userLevelId", user_level_id);
    v("userLevelGroup", user_level_group);
    v("statusId", status_id);
    v("createdById", created_by_id);
    v("profilePicturePath", profile_picture_path);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

// `level_alias` is the alias of the user's level, empty when it cannot be read.
inline UsersResponse UsersResponseMapper(const Users& row, std::string level_alias) {
  // Copies the row field by field and moves the alias, which was taken by value for that purpose.
  // A new member of UsersResponse that is not listed here still compiles and keeps its default, so
  // add it here, in member order, as well as in Fields.
  return {.id = row.id,
          .username = row.username,
          .email = row.email,
          .fullname = row.fullname,
          .address = row.address,
          .phone_number = row.phone_number,
          .whatsapp_number = row.whatsapp_number,
          .work_type = row.work_type,
          .gender_type = row.gender_type,
          .identity_type = row.identity_type,
          .degree = row.degree,
          .identity_number = row.identity_number,
          .date_of_birth = row.date_of_birth,
          .last_education = row.last_education,
          .keycloak_id = row.keycloak_id,
          .user_role_id = row.user_role_id,
          .user_level_id = row.user_level_id,
          .user_level_group = std::move(level_alias),
          .status_id = row.status_id,
          .created_by_id = row.created_by_id,
          .profile_picture_path = row.profile_picture_path,
          .is_active = row.is_active,
          .created_at = row.created_at,
          .updated_at = row.updated_at};
}

// ---- sign-in and flow requests -----------------------------------------------------------------

struct UserLogin {
  // Optional, as the other two are, because a refresh can send its token without a name or
  // password.
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> refresh_token;  // present, even empty: the refresh path

  template <class V>
  void Fields(V& v) {
    // None of the three is marked required: which ones are needed depends on the path, and such a
    // rule would reject the other path's requests. Only the username has a length limit.
    v("username", username, "max=255");  // the identity server's bound
    v("password", password, "secret");
    v("refreshToken", refresh_token, "secret");
  }
};

// Asks for a one-time code. The address must be present and well formed, while name may be left
// out.
struct UserOtpRequest {
  std::string email;
  std::optional<std::string> name;

  template <class V>
  void Fields(V& v) {
    v("email", email, "required,email");
    v("name", name);
  }
};

// Sends a code back for checking, with an email or a username to say whose it is. Both are
// optional and neither rule demands one, so code that reads them has to handle both being absent.
struct UserOtpValidation {
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::string otp_code;

  template <class V>
  void Fields(V& v) {
    v("email", email);
    v("username", username, "max=255");  // the identity server's bound
    v("otpCode", otp_code, "secret");
  }
};

struct UserForgotPassword {
  std::string username;

  template <class V>
  void Fields(V& v) {
    v("username", username, "max=255");  // the identity server's bound
  }
};

// Carries a reset code back with the new password. user_id is text here, while Users::id is an
// int32_t.
struct UserResetPassword {
  std::string code_request;
  std::string user_id;
  std::string password;
  std::string confirm_password;

  template <class V>
  void Fields(V& v) {
    v("codeRequest", code_request, "secret");
    v("userId", user_id);
    // The two passwords are visited separately and not compared, so meeting these rules does not
    // mean that they match.
    v("password", password, "secret");
    v("confirmPassword", confirm_password, "secret");
  }
};

struct UserSavePassword {
  std::string password;
  std::string confirm_password;

  template <class V>
  void Fields(V& v) {
    v("password", password, "secret");
    v("confirmPassword", confirm_password, "secret");
  }
};

// An email change, with the sign-in details beside the old and new address. All four members are
// optional and none is marked required, so each must be tested before it is read.
struct UserEmailValidationRequest {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> old_email;
  std::optional<std::string> new_email;

  template <class V>
  void Fields(V& v) {
    v("username", username, "max=255");  // the identity server's bound
    v("password", password, "secret");
    v("oldEmail", old_email);
    v("newEmail", new_email);
  }
};

// Carries the access token alone, with no refresh token or expiry time beside it.
struct ParetoLoginResponse {
  std::string access_token;

  template <class V>
  void Fields(V& v) {
    v("accessToken", access_token);
  }
};

}  // namespace users
