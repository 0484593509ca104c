/*
 * Stores, deactivates and serves the menu switches of a role. CreateAll inserts the batch for a
 * role creation, while the routes handle single rows, with reads for staff and writes for
 * administrators.
 */
#include "modules/user_role_accesses/user_role_accesses.h"

#include "platform/api/routes.h"
#include "platform/base/errors.h"

namespace user_role_accesses {

void UserRoleAccessesRepository::CreateAll(std::vector<UserRoleAccesses>& rows) const {
  if (rows.empty()) throw base::InvalidInput("userRoleAccess must not be empty");
  // Rows go in one by one in list order: if the third fails, two are already inserted and only the
  // caller's transaction can undo them.
  for (UserRoleAccesses& row : rows) Create(row);
}

// The lookup comes first so that a missing row is reported rather than updated as a no-op.
void UserRoleAccessesRepository::Delete(uint64_t id) const {
  FindOne(id);
  Table().Update(id, {db::Assignment{"is_active", db::ToParam(false)}}, /*touch_updated_at=*/true);
}

void UserRoleAccessesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/user-role-accesses");
  g.Get("/", api::ListRoute<UserRoleAccessesQueryRequestContext>(
                 service, "UserRoleAccesses list successfully retrieved")).Staff();
  g.Get("/:id", api::ShowRoute(service, "UserRoleAccesses successfully retrieved")).Staff();
  g.Post("/", api::CreateRoute<UserRoleAccessesCreateRequest>(
                  service, "UserRoleAccesses successfully created")).Admin();
  g.Put("/:id", api::UpdateRoute<UserRoleAccessesUpdateRequest>(
                    service, "UserRoleAccesses successfully updated")).Admin();
  g.Delete("/:id", api::DeleteRoute(service, "UserRoleAccesses successfully deleted")).Admin();
}

}  // namespace user_role_accesses
