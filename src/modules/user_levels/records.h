// User levels: the tiers of the organisation's hierarchy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/resource/filters.h"

namespace user_levels {

// One level of the hierarchy, linked to its parent through parent_level_id. kFields drives the
// columns, both requests, the reply and the list filters: name matches by containment, while
// level_number, parent_level_id and province_id match exactly. The remaining columns cannot be
// filtered by.
struct UserLevels {
  static constexpr std::string_view kTable = "user_levels";
  int32_t id = 0;
  std::string name;
  std::string alias_name;
  int32_t level_number = 0;
  // Null for a level without a parent. It has no "required" rule, so both a create and an update
  // may leave it out.
  std::optional<int32_t> parent_level_id;
  std::optional<int32_t> province_id;
  std::optional<std::string> group;
  std::optional<bool> is_approval_active;
  std::optional<bool> is_active;  // null when created without it
  // Both timestamps have the reply role alone, so neither request can set them.
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // A create that leaves isApprovalActive out stores false. The update request and the reply
  // list their keys in orders of their own (below).
  static constexpr auto kFields = records::Declare(
      //             column               member                          key                 type                       rules       appears in
      records::Field("id",                 &UserLevels::id,                 "id",               db::Serial,                "",         records::kReply),
      records::Field("name",               &UserLevels::name,               "name",             db::Varchar,               "required", records::kEverywhere)
          .FilteredBy(records::Match::kContains),
      records::Field("alias_name",         &UserLevels::alias_name,         "aliasName",        db::Varchar,               "required", records::kEverywhere),
      records::Field("level_number",       &UserLevels::level_number,       "levelNumber",      db::Int4,                  "required", records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("parent_level_id",    &UserLevels::parent_level_id,    "parentLevelId",    db::Int4,                  "",         records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("province_id",        &UserLevels::province_id,        "provinceId",       db::Int4,                  "",         records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("group",              &UserLevels::group,              "group",            db::Varchar,               "",         records::kEverywhere),
      records::Field("is_approval_active", &UserLevels::is_approval_active, "isApprovalActive", db::Bool.Default("false"), "",         records::kEverywhere)
          .CreatedAs(false),
      records::Field("is_active",          &UserLevels::is_active,          "isActive",         db::Bool,                  "",         records::kCreate | records::kReply),
      records::Field("created_at",         &UserLevels::created_at,         "createdAt",        db::CreatedAt,             "",         records::kReply),
      records::Field("updated_at",         &UserLevels::updated_at,         "updatedAt",        db::UpdatedAt,             "",         records::kReply));
  // Holds the seven fields that have the update role. isActive is absent because its roles are
  // create and reply, so an ordinary update cannot change it. A field that gains the update role
  // in kFields needs its key here too.
  static constexpr auto kUpdateOrder = records::Keys("name", "aliasName", "levelNumber", "parentLevelId",
                                                     "isApprovalActive", "group", "provinceId");
  // Names all eleven fields, and differs from the declared order only in placing isApprovalActive
  // before group.
  static constexpr auto kReplyOrder = records::Keys("id", "name", "aliasName", "levelNumber", "parentLevelId", "provinceId",
                                                    "isApprovalActive", "group", "isActive", "createdAt", "updatedAt");
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// Takes the fields with the create role: the seven shared with the update, plus isActive.
struct UserLevelsCreateRequest : records::Input<UserLevels, records::kCreate> {};
struct UserLevelsUpdateRequest : records::Input<UserLevels, records::kUpdate> {};

// Body of the bulk approval switch. One flag applies to every listed level: ids "3,5" with
// isApprovalActive true sets the flag on levels 3 and 5. EnableApproval splits the text, so a
// malformed id is found there and not while the body is being read.
struct UserLevelsApprovalRequest {
  std::string ids;  // level ids separated by commas
  bool is_approval_active = false;

  // The quoted names are the keys of the request body, so renaming a member leaves clients
  // unaffected, but changing a key does not.
  template <class V>
  void Fields(V& v) {
    v("ids", ids, "required");
    v("isApprovalActive", is_approval_active, "required");
  }
};

using UserLevelsQueryRequestContext = resource::Filters<UserLevels>;
struct UserLevelsResponse : records::Reply<UserLevels> {};

}  // namespace user_levels
