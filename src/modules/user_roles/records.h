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

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("name", name, db::Varchar);
    v("description", description, db::Varchar);
    v("code", code, db::Varchar);
    v("status_id", status_id, db::Int4.Default("1"));
    v("created_by_id", created_by_id, db::Int4);
    v("user_level_id", user_level_id, db::Int4);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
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

struct UserRolesResponse {
  int32_t id = 0;
  std::string name;
  std::string description;
  std::string code;
  int32_t user_level_id = 0;
  int32_t status_id = 0;
  std::optional<int32_t> created_by_id;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("description", description);
    v("code", code);
    v("userLevelId", user_level_id);
    v("statusId", status_id);
    v("createdById", created_by_id);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline UserRolesResponse UserRolesResponseMapper(const UserRoles& row) {
  return {row.id,        row.name,          row.description, row.code,       row.user_level_id,
          row.status_id, row.created_by_id, row.is_active,   row.created_at, row.updated_at};
}

}  // namespace user_roles
