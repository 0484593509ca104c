// User levels: the standard endpoints, a read by alias and a bulk switch of the approval flag.
#pragma once

#include <vector>

#include "modules/user_levels/records.h"
#include "platform/db/query.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace user_levels {

class UserLevelsRepository {
 public:
  explicit UserLevelsRepository(db::Database& db) : table_(db) {}
  std::vector<UserLevels> GetAll(UserLevelsQueryRequest& req);
  UserLevels FindOne(uint64_t id) const { return table_.FindOne(id); }
  UserLevels FindOneByAlias(std::string_view alias) const {
    return table_.Query().Where("alias_name = ?", alias).First();
  }
  void Create(UserLevels& row) { table_.Insert(row); }
  void Update(uint64_t id, const UserLevels& row) {
    table_.UpdateColumns(id, row, {"name", "alias_name", "level_number", "parent_level_id", "province_id",
                                   "is_approval_active", "group"},
                         /*touch_updated_at=*/true);
  }
  void Delete(uint64_t id) { table_.SoftDelete(id); }
  void SetApproval(uint64_t id, bool active) {
    table_.Update(id, {db::Assignment{"is_approval_active", db::ToParam(active)}});
  }

 private:
  db::Table<UserLevels> table_;
};

class UserLevelsService {
 public:
  UserLevelsService(UserLevelsRepository& repo, logging::Logger log) : repo_(repo), log_(log) {}
  std::vector<UserLevelsResponse> All(UserLevelsQueryRequest& req);
  UserLevelsResponse Show(uint64_t id);
  UserLevelsResponse ShowByAlias(std::string_view alias);
  UserLevels Save(const UserLevelsCreateRequest& request);
  void Update(uint64_t id, const UserLevelsUpdateRequest& request);
  void Delete(uint64_t id);
  void EnableApproval(const UserLevelsApprovalRequest& request);

 private:
  UserLevelsRepository& repo_;
  logging::Logger log_;
};

struct UserLevelsModule {
  UserLevelsModule(db::Database& db, logging::Logger log) : repository(db), service(repository, log) {}
  void RegisterRoutes(http::Router& app);

  UserLevelsRepository repository;
  UserLevelsService service;
};

}  // namespace user_levels
