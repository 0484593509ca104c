// User levels: the tiers of the organisation's hierarchy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/records/timestamp.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"

namespace user_levels {

struct UserLevels {
  static constexpr std::string_view kTable = "user_levels";
  int32_t id = 0;
  std::string name;
  std::string alias_name;
  int32_t level_number = 0;
  std::optional<int32_t> parent_level_id;
  std::optional<int32_t> province_id;
  std::optional<std::string> group;
  std::optional<bool> is_approval_active;
  std::optional<bool> is_active;  // null when created without it
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("name", name, db::Varchar);
    v("alias_name", alias_name, db::Varchar);
    v("level_number", level_number, db::Int4);
    v("parent_level_id", parent_level_id, db::Int4);
    v("province_id", province_id, db::Int4);
    v("group", group, db::Varchar);
    v("is_approval_active", is_approval_active, db::Bool.Default("false"));
    v("is_active", is_active, db::Bool);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct UserLevelsCreateRequest {
  std::string name;
  std::string alias_name;
  int32_t level_number = 0;
  std::optional<int32_t> parent_level_id;
  std::optional<int32_t> province_id;
  std::optional<std::string> group;
  std::optional<bool> is_approval_active;
  std::optional<bool> is_active;

  template <class V>
  void Fields(V& v) {
    v("name", name, "required");
    v("aliasName", alias_name, "required");
    v("levelNumber", level_number, "required");
    v("parentLevelId", parent_level_id);
    v("provinceId", province_id);
    v("group", group);
    v("isApprovalActive", is_approval_active);
    v("isActive", is_active);
  }
  UserLevels ToEntity() const {
    return {.name = name, .alias_name = alias_name, .level_number = level_number,
            .parent_level_id = parent_level_id, .province_id = province_id, .group = group,
            .is_approval_active = is_approval_active.value_or(false), .is_active = is_active};
  }
};

struct UserLevelsUpdateRequest {
  std::string name;
  std::string alias_name;
  int32_t level_number = 0;
  std::optional<int32_t> parent_level_id;
  std::optional<bool> is_approval_active;
  std::optional<std::string> group;
  std::optional<int32_t> province_id;

  template <class V>
  void Fields(V& v) {
    v("name", name, "required");
    v("aliasName", alias_name, "required");
    v("levelNumber", level_number, "required");
    v("parentLevelId", parent_level_id);
    v("isApprovalActive", is_approval_active);
    v("group", group);
    v("provinceId", province_id);
  }
  UserLevels ToEntity() const {
    return {.name = name, .alias_name = alias_name, .level_number = level_number,
            .parent_level_id = parent_level_id, .province_id = province_id, .group = group,
            .is_approval_active = is_approval_active};
  }
};

struct UserLevelsApprovalRequest {
  std::string ids;  // level ids separated by commas
  bool is_approval_active = false;

  template <class V>
  void Fields(V& v) {
    v("ids", ids, "required");
    v("isApprovalActive", is_approval_active, "required");
  }
};

struct UserLevelsQueryRequest {
  std::optional<std::string> name;
  std::optional<int64_t> level_number;
  std::optional<int64_t> parent_level_id;
  std::optional<int64_t> province_id;
  api::Pagination pagination;

  void Where(db::Query<UserLevels>& q) const {
    if (name) q.WhereLike("name", *name);
    if (level_number) q.Where("level_number = ?", *level_number);
    if (parent_level_id) q.Where("parent_level_id = ?", *parent_level_id);
    if (province_id) q.Where("province_id = ?", *province_id);
  }
};

struct UserLevelsQueryRequestContext {
  std::string name;
  std::string level_number;
  std::string parent_level_id;
  std::string province_id;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("levelNumber", level_number);
    v("parentLevelId", parent_level_id);
    v("provinceId", province_id);
  }
  UserLevelsQueryRequest ToParamRequest() const {
    return {.name = api::TextFilter(name), .level_number = api::IntFilter(level_number),
            .parent_level_id = api::IntFilter(parent_level_id), .province_id = api::IntFilter(province_id)};
  }
};

struct UserLevelsResponse {
  int32_t id = 0;
  std::string name;
  std::string alias_name;
  int32_t level_number = 0;
  std::optional<int32_t> parent_level_id;
  std::optional<int32_t> province_id;
  std::optional<bool> is_approval_active;
  std::optional<std::string> group;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("aliasName", alias_name);
    v("levelNumber", level_number);
    v("parentLevelId", parent_level_id);
    v("provinceId", province_id);
    v("isApprovalActive", is_approval_active);
    v("group", group);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline UserLevelsResponse UserLevelsResponseMapper(const UserLevels& row) {
  return {row.id, row.name, row.alias_name, row.level_number, row.parent_level_id, row.province_id,
          row.is_approval_active, row.group, row.is_active, row.created_at, row.updated_at};
}

}  // namespace user_levels
