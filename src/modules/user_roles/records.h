// User roles and the levels each role is meant for (role-level details, written only when a
// role is created).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/user_role_accesses/records.h"
#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace user_roles {

struct UserRoles {
  static constexpr std::string_view kTable = "user_roles";
  int32_t id = 0;
  std::string name;
  std::string description;
  std::string code;
  int32_t status_id = 0;
  std::optional<int32_t> created_by_id;
  int32_t user_level_id = 0;  // always 0: a role's levels are its role-level details
  bool is_active = true;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // The create and update requests are written out below: they carry the role's level ids and
  // accesses (the update also a level number), which are no columns of the row; the roles here
  // give the update columns. The reply lists userLevelId before statusId.
  static constexpr auto kFields = records::Declare(
      //             column          member                     key            type                       rules       appears in
      records::Field("id",            &UserRoles::id,            "id",          db::Serial,                "",         records::kReply),
      records::Field("name",          &UserRoles::name,          "name",        db::Varchar,               "required", records::kEverywhere),
      records::Field("description",   &UserRoles::description,   "description", db::Varchar,               "required", records::kEverywhere),
      records::Field("code",          &UserRoles::code,          "code",        db::Varchar,               "required", records::kEverywhere),
      records::Field("status_id",     &UserRoles::status_id,     "statusId",    db::Int4.Default("1"),     "required", records::kEverywhere),
      records::Field("created_by_id", &UserRoles::created_by_id, "createdById", db::Int4,                  "",         records::kReply),
      records::Field("user_level_id", &UserRoles::user_level_id, "userLevelId", db::Int4,                  "",         records::kReply),
      records::Field("is_active",     &UserRoles::is_active,     "isActive",    db::Bool.Default("true"),  "",         records::kReply),
      records::Field("created_at",    &UserRoles::created_at,    "createdAt",   db::CreatedAt,             "",         records::kReply),
      records::Field("updated_at",    &UserRoles::updated_at,    "updatedAt",   db::UpdatedAt,             "",         records::kReply));
  static constexpr auto kReplyOrder = records::Keys("id", "name", "description", "code", "userLevelId", "statusId",
                                                    "createdById", "isActive", "createdAt", "updatedAt");
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct UserRoleLevelDetails {
  static constexpr std::string_view kTable = "user_role_level_details";
  int32_t id = 0;
  int32_t user_role_id = 0;
  int32_t user_level_id = 0;
  bool is_active = true;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("user_role_id", user_role_id, db::Int4);
    v("user_level_id", user_level_id, db::Int4);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

// The lists are optional so that "required" asks for the key only: an empty list passes
// validation and is refused when it is stored.
struct UserRolesCreateRequest {
  std::string name;
  std::string description;
  std::string code;
  std::optional<std::vector<int32_t>> user_level_ids;
  std::optional<std::vector<user_role_accesses::UserRoleAccessesCreateRequest>> user_role_access;
  int32_t status_id = 0;

  template <class V>
  void Fields(V& v) {
    v("name", name, "required");
    v("description", description, "required");
    v("code", code, "required");
    v("userLevelIds", user_level_ids, "required");
    v("userRoleAccess", user_role_access, "required");
    v("statusId", status_id, "required");
  }
  UserRoles ToEntity() const {
    return {.name = name,
            .description = description,
            .code = code,
            .status_id = status_id,
            .user_level_id = 0};
  }
};

struct UserRolesUpdateRequest {
  std::string name;
  std::string description;
  std::string code;
  int32_t level_number = 0;                            // required, not stored
  std::optional<std::vector<int32_t>> user_level_ids;  // required, not stored
  int32_t status_id = 0;

  template <class V>
  void Fields(V& v) {
    v("name", name, "required");
    v("description", description, "required");
    v("code", code, "required");
    v("levelNumber", level_number, "required");
    v("userLevelIds", user_level_ids, "required");
    v("statusId", status_id, "required");
  }
  UserRoles ToEntity() const {
    return {.name = name, .description = description, .code = code, .status_id = status_id};
  }
};

// The list's filters are written out: it reads a description it does not filter by, and the
// service logs the filters as read.
struct UserRolesQueryRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;  // read, but filters nothing
  std::optional<std::string> code;
  std::optional<int64_t> user_level_id;
  std::optional<int64_t> status_id;
  api::Pagination pagination;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("description", description);
    v("code", code);
    v("userLevelId", user_level_id);
    v("statusId", status_id);
  }
  void Where(db::Query<UserRoles>& q) const {
    if (name) q.WhereLike("name", *name);
    if (code) q.Where("code = ?", *code);
    if (user_level_id) q.Where("user_level_id = ?", *user_level_id);
    if (status_id) q.Where("status_id = ?", *status_id);
  }
};

struct UserRolesQueryRequestContext {
  std::string name;
  std::string description;
  std::string code;
  std::string user_level_id;
  std::string status_id;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("description", description);
    v("code", code);
    v("userLevelId", user_level_id);
    v("statusId", status_id);
  }
  UserRolesQueryRequest ToParamRequest() const {
    return {.name = api::TextFilter(name),
            .description = api::TextFilter(description),
            .code = api::TextFilter(code),
            .user_level_id = api::IntFilter(user_level_id),
            .status_id = api::IntFilter(status_id)};
  }
};

struct UserRolesResponse : records::Reply<UserRoles> {};

}  // namespace user_roles
