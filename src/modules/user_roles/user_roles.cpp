/*
 * Stores a new role together with its access and level rows, and maps the role endpoints to the
 * shared create, read, update and delete handlers. Save resolves the caller first, then writes
 * role, accesses and levels through one executor, so that a throw from any of them leaves nothing
 * behind. Reading routes are marked for staff and writing routes for admins.
 */
#include "modules/user_roles/user_roles.h"

#include "modules/user_role_accesses/user_role_accesses.h"
#include "platform/api/response.h"
#include "platform/api/routes.h"
#include "platform/base/errors.h"

namespace user_roles {

void UserRoleLevelDetailsRepository::CreateAll(std::vector<UserRoleLevelDetails>& rows) const {
  if (rows.empty()) throw base::InvalidInput("userLevelIds must not be empty");
  for (UserRoleLevelDetails& row : rows) table_.Insert(row);
}

std::vector<UserRolesResponse> UserRolesService::All(UserRolesQueryRequest& query) const {
  log_.Info().Json("data", records::ToJson(query)).Msg("");
  return Crud::All(query);
}

void UserRolesService::Save(const UserRolesCreateRequest& request, const api::Bearer& bearer) const {
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  if (!caller)
    throw base::InvalidInput("Invalid token: a role is created by a signed-in user, and the "
                     "Authorization header names none");
  UserRoles role = request.ToEntity();
  role.created_by_id = caller->id;
  db_.Transaction([&](db::Executor& ex) {
    // The role goes in before its children, since both child lists copy role.id and it has its
    // stored value only after the insert.
    UserRolesRepository(ex).Create(role);
    std::vector<user_role_accesses::UserRoleAccesses> accesses;
    if (request.user_role_access)
      for (const auto& entry : *request.user_role_access) {
        accesses.push_back(entry.ToEntity());
        // Set after ToEntity so the new role's id replaces whatever the entry put there.
        accesses.back().user_role_id = role.id;
      }
    user_role_accesses::UserRoleAccessesRepository(ex).CreateAll(accesses);
    std::vector<UserRoleLevelDetails> levels;
    // With ids 2 and 5 this builds two active rows; an absent or empty list builds none, and
    // CreateAll then throws inside the transaction, which takes back the role too.
    if (request.user_level_ids)
      for (const int32_t level_id : *request.user_level_ids)
        levels.push_back({.user_role_id = role.id, .user_level_id = level_id, .is_active = true});
    UserRoleLevelDetailsRepository(ex).CreateAll(levels);
  });
}

void UserRolesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/user-roles");
  g.Get("/", api::ListRoute<UserRolesQueryRequestContext>(service,
                                                          "UserRoles list successfully retrieved")).Staff();
  g.Get("/:id", api::ShowRoute(service, "UserRoles successfully retrieved")).Staff();
  g.Post("/", api::CreateRoute<UserRolesCreateRequest>(service, "UserRoles successfully created")).Admin();
  g.Put("/:id",
        api::UpdateRoute<UserRolesUpdateRequest>(service, "UserRoles successfully updated")).Admin();
  g.Delete("/:id", api::DeleteRoute(service, "UserRoles successfully deleted")).Admin();
}

}  // namespace user_roles
