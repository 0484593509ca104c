// User role accesses: one row per console menu of a role, with six switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace user_role_accesses {

struct UserRoleAccesses {
  static constexpr std::string_view kTable = "user_role_accesses";
  int32_t id = 0;
  int32_t user_role_id = 0;  // 0 for rows created through the role-access routes
  int32_t menu_id = 0;
  bool is_view_enabled = false;
  bool is_insert_enabled = false;
  bool is_update_enabled = false;
  bool is_delete_enabled = false;
  bool is_approval_enabled = false;
  bool is_admin_enabled = false;
  bool is_active = true;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("user_role_id", user_role_id, db::Int4);
    v("menu_id", menu_id, db::Int4);
    v("is_view_enabled", is_view_enabled, db::Bool);
    v("is_insert_enabled", is_insert_enabled, db::Bool);
    v("is_update_enabled", is_update_enabled, db::Bool);
    v("is_delete_enabled", is_delete_enabled, db::Bool);
    v("is_approval_enabled", is_approval_enabled, db::Bool);
    v("is_admin_enabled", is_admin_enabled, db::Bool);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

// Also an entry of a role creation, where the entries are not validated one by one (so a false
// switch is accepted there, while "required" refuses it on the role-access routes).
struct UserRoleAccessesCreateRequest {
  int32_t menu_id = 0;
  bool is_view_enabled = false;
  bool is_insert_enabled = false;
  bool is_update_enabled = false;
  bool is_delete_enabled = false;
  bool is_approval_enabled = false;
  bool is_admin_enabled = false;

  template <class V>
  void Fields(V& v) {
    v("menuId", menu_id, "required");
    v("isViewEnabled", is_view_enabled, "required");
    v("isInsertEnabled", is_insert_enabled, "required");
    v("isUpdateEnabled", is_update_enabled, "required");
    v("isDeleteEnabled", is_delete_enabled, "required");
    v("isApprovalEnabled", is_approval_enabled, "required");
    v("isAdminEnabled", is_admin_enabled, "required");
  }
  UserRoleAccesses ToEntity(int32_t user_role_id = 0) const {
    return {.user_role_id = user_role_id,
            .menu_id = menu_id,
            .is_view_enabled = is_view_enabled,
            .is_insert_enabled = is_insert_enabled,
            .is_update_enabled = is_update_enabled,
            .is_delete_enabled = is_delete_enabled,
            .is_approval_enabled = is_approval_enabled,
            .is_admin_enabled = is_admin_enabled};
  }
};

struct UserRoleAccessesUpdateRequest {
  int32_t id = 0;  // required, but the path's id selects the row
  int32_t user_role_id = 0;
  int32_t menu_id = 0;
  bool is_view_enabled = false;
  bool is_insert_enabled = false;
  bool is_update_enabled = false;
  bool is_delete_enabled = false;
  bool is_approval_enabled = false;
  bool is_admin_enabled = false;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("userRoleId", user_role_id, "required");
    v("menuId", menu_id, "required");
    v("isViewEnabled", is_view_enabled, "required");
    v("isInsertEnabled", is_insert_enabled, "required");
    v("isUpdateEnabled", is_update_enabled, "required");
    v("isDeleteEnabled", is_delete_enabled, "required");
    v("isApprovalEnabled", is_approval_enabled, "required");
    v("isAdminEnabled", is_admin_enabled, "required");
  }
  UserRoleAccesses ToEntity() const {
    return {.user_role_id = user_role_id,
            .menu_id = menu_id,
            .is_view_enabled = is_view_enabled,
            .is_insert_enabled = is_insert_enabled,
            .is_update_enabled = is_update_enabled,
            .is_delete_enabled = is_delete_enabled,
            .is_approval_enabled = is_approval_enabled,
            .is_admin_enabled = is_admin_enabled};
  }
};

struct UserRoleAccessesQueryRequest {
  std::optional<int64_t> user_role_id;
  std::optional<int64_t> menu_id;
  api::Pagination pagination;

  void Where(db::Query<UserRoleAccesses>& q) const {
    if (user_role_id) q.Where("user_role_id = ?", *user_role_id);
    if (menu_id) q.Where("menu_id = ?", *menu_id);
  }
};

struct UserRoleAccessesQueryRequestContext {
  std::string user_role_id;
  std::string menu_id;

  template <class V>
  void Fields(V& v) {
    v("userRoleId", user_role_id);
    v("menuId", menu_id);
  }
  UserRoleAccessesQueryRequest ToParamRequest() const {
    return {.user_role_id = api::IntFilter(user_role_id), .menu_id = api::IntFilter(menu_id)};
  }
};

struct UserRoleAccessesResponse {
  int32_t id = 0;
  int32_t user_role_id = 0;
  int32_t menu_id = 0;
  bool is_view_enabled = false;
  bool is_insert_enabled = false;
  bool is_update_enabled = false;
  bool is_delete_enabled = false;
  bool is_approval_enabled = false;
  bool is_admin_enabled = false;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("userRoleId", user_role_id);
    v("menuId", menu_id);
    v("isViewEnabled", is_view_enabled);
    v("isInsertEnabled", is_insert_enabled);
    v("isUpdateEnabled", is_update_enabled);
    v("isDeleteEnabled", is_delete_enabled);
    v("isApprovalEnabled", is_approval_enabled);
    v("isAdminEnabled", is_admin_enabled);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline UserRoleAccessesResponse UserRoleAccessesResponseMapper(const UserRoleAccesses& row) {
  return {row.id,
          row.user_role_id,
          row.menu_id,
          row.is_view_enabled,
          row.is_insert_enabled,
          row.is_update_enabled,
          row.is_delete_enabled,
          row.is_approval_enabled,
          row.is_admin_enabled,
          row.is_active,
          row.created_at,
          row.updated_at};
}

}  // namespace user_role_accesses
