// User role accesses: the five standard endpoints (filters, id order, soft delete) and the
// batch insert a role creation uses.
#pragma once

#include <vector>

#include "modules/user_role_accesses/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace user_role_accesses {

class UserRoleAccessesRepository : public resource::Repository<UserRoleAccesses> {
 public:
  explicit UserRoleAccessesRepository(db::Executor& ex)
      : Repository(ex, {.soft_delete = true,
                        .ordered = false,
                        .update_columns = records::UpdatedColumns<UserRoleAccesses>()}) {}
  // Stores every row; an empty list is refused. Atomic only inside the caller's transaction.
  void CreateAll(std::vector<UserRoleAccesses>& rows) const;
  // Deactivation: the row must exist; is_active becomes false and updated_at now.
  void Delete(uint64_t id) const;
};

using UserRoleAccessesService =
    resource::Crud<UserRoleAccesses, UserRoleAccessesResponse, &records::ReplyOf<UserRoleAccessesResponse>,
                   resource::Created::kNothing, UserRoleAccessesRepository>;

class UserRoleAccessesModule
    : public resource::CrudModule<UserRoleAccessesService, UserRoleAccesses> {
 public:
  explicit UserRoleAccessesModule(resource::Context& ctx) : CrudModule(ctx) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace user_role_accesses
