// User levels: the standard endpoints, a read by alias and a bulk switch of the approval flag.
#pragma once

#include <string_view>
#include <vector>

#include "modules/user_levels/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace user_levels {

class UserLevelsRepository : public resource::Repository<UserLevels> {
 public:
  explicit UserLevelsRepository(db::Database& db)
      : Repository(db,
                   {.soft_delete = true, .update_columns = records::UpdatedColumns<UserLevels>()}),
        db_(db) {}
  // Inserts `row` as a first-run write (users::WriteWhileNoUsers); false once a user exists.
  bool CreateWhileNoUsers(UserLevels& row) const;
  UserLevels FindOneByAlias(std::string_view alias) const {
    return Table().Query().Where("alias_name = ?", alias).First();
  }
  void SetApproval(uint64_t id, bool active) const {
    Table().Update(id, {db::Assignment{"is_approval_active", db::ToParam(active)}});
  }

 private:
  db::Database& db_;
};

class UserLevelsService
    : public resource::Crud<UserLevels, UserLevelsResponse, &records::ReplyOf<UserLevelsResponse>,
                            resource::Created::kStoredRow, UserLevelsRepository> {
 public:
  using Crud::Crud;
  // A level made during the first run (`first_run`: admitted without a token) is stored only
  // while still no user exists; otherwise the caller is refused as any later anonymous one is.
  UserLevels Save(const UserLevelsCreateRequest& request, bool first_run) const;
  UserLevelsResponse ShowByAlias(std::string_view alias) const;
  void EnableApproval(const UserLevelsApprovalRequest& request) const;
};

class UserLevelsModule : public resource::CrudModule<UserLevelsService, UserLevels> {
 public:
  explicit UserLevelsModule(resource::Context& ctx) : CrudModule(ctx) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace user_levels
