// User role accesses: one row per console menu of a role, with six switches.
#pragma once

#include <cstdint>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/resource/filters.h"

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

  // The update reads id (required; the path's id selects the row) but writes only the other
  // update columns. The create request is also an entry of a role creation, where the entries
  // are not validated one by one (so a false switch is accepted there, while "required" refuses
  // it on the role-access routes); the role creation sets user_role_id.
  static constexpr auto kFields = records::Declare(
      //             column                 member                                   key                  type                       rules       appears in
      records::Field("id",                  &UserRoleAccesses::id,                   "id",                db::Serial,                "required", records::kUpdate | records::kReply),
      records::Field("user_role_id",        &UserRoleAccesses::user_role_id,         "userRoleId",        db::Int4,                  "required", records::kUpdate | records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("menu_id",             &UserRoleAccesses::menu_id,              "menuId",            db::Int4,                  "required", records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("is_view_enabled",     &UserRoleAccesses::is_view_enabled,      "isViewEnabled",     db::Bool,                  "required", records::kEverywhere),
      records::Field("is_insert_enabled",   &UserRoleAccesses::is_insert_enabled,    "isInsertEnabled",   db::Bool,                  "required", records::kEverywhere),
      records::Field("is_update_enabled",   &UserRoleAccesses::is_update_enabled,    "isUpdateEnabled",   db::Bool,                  "required", records::kEverywhere),
      records::Field("is_delete_enabled",   &UserRoleAccesses::is_delete_enabled,    "isDeleteEnabled",   db::Bool,                  "required", records::kEverywhere),
      records::Field("is_approval_enabled", &UserRoleAccesses::is_approval_enabled,  "isApprovalEnabled", db::Bool,                  "required", records::kEverywhere),
      records::Field("is_admin_enabled",    &UserRoleAccesses::is_admin_enabled,     "isAdminEnabled",    db::Bool,                  "required", records::kEverywhere),
      records::Field("is_active",           &UserRoleAccesses::is_active,            "isActive",          db::Bool.Default("true"),  "",         records::kReply),
      records::Field("created_at",          &UserRoleAccesses::created_at,           "createdAt",         db::CreatedAt,             "",         records::kReply),
      records::Field("updated_at",          &UserRoleAccesses::updated_at,           "updatedAt",         db::UpdatedAt,             "",         records::kReply));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct UserRoleAccessesCreateRequest : records::Input<UserRoleAccesses, records::kCreate> {};
struct UserRoleAccessesUpdateRequest : records::Input<UserRoleAccesses, records::kUpdate> {};
using UserRoleAccessesQueryRequestContext = resource::Filters<UserRoleAccesses>;
struct UserRoleAccessesResponse : records::Reply<UserRoleAccesses> {};

}  // namespace user_role_accesses
