// User roles: the five standard endpoints (filters, ordering, soft delete); a role is created
// with its access rows and its level rows in one transaction.
#pragma once

#include <string_view>
#include <vector>

#include "modules/user_roles/records.h"
#include "modules/users/users.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace user_roles {

class UserRolesRepository : public resource::Repository<UserRoles> {
 public:
  explicit UserRolesRepository(db::Executor& ex)
      : Repository(ex, {.soft_delete = true, .update_columns = records::UpdatedColumns<UserRoles>()}) {}
};

// Role-level details have no routes: rows are written only with a new role.
class UserRoleLevelDetailsRepository {
 public:
  explicit UserRoleLevelDetailsRepository(db::Executor& ex) : table_(ex) {}
  // Stores every row; an empty list is refused. Atomic only inside the caller's transaction.
  void CreateAll(std::vector<UserRoleLevelDetails>& rows) const;

 private:
  db::Table<UserRoleLevelDetails> table_;
};

class UserRolesService
    : public resource::Crud<UserRoles, UserRolesResponse, &records::ReplyOf<UserRolesResponse>,
                            resource::Created::kNothing, UserRolesRepository> {
 public:
  UserRolesService(db::Database& db, logging::Logger log) : Crud(db), db_(db), log_(log) {}

  std::vector<UserRolesResponse> All(UserRolesQueryRequest& query) const;
  // Stores the role created by the calling user with its accesses and levels, or nothing: the
  // caller is resolved before any write, and an empty list or a failing row undoes the rest.
  void Save(const UserRolesCreateRequest& request, const api::Bearer& bearer) const;

 private:
  db::Database& db_;
  logging::Logger log_;
};

class UserRolesModule : public resource::CrudModule<UserRolesService, UserRoles> {
 public:
  explicit UserRolesModule(resource::Context& ctx)
      : CrudModule(ctx, ctx.log) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() {
    return {&db::SchemaOf<UserRoles>(), &db::SchemaOf<UserRoleLevelDetails>()};
  }
};

}  // namespace user_roles
