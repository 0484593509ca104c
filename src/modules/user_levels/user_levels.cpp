/*
 * Serves user levels: the standard endpoints, a lookup by alias, a bulk approval switch and a
 * create that also works before any user exists. The create route passes the first-run flag to
 * Save, which picks either the ordinary insert or one that succeeds only while there are no users.
 * Apart from that first-run create, reads are for staff and writes for administrators.
 */
#include "modules/user_levels/user_levels.h"

#include <cctype>

#include "modules/users/first_run.h"
#include "platform/api/routes.h"

namespace user_levels {

// The insert must go through `ex`, the executor handed to the callback, and not through db_, or it
// would run outside the guarded write.
bool UserLevelsRepository::CreateWhileNoUsers(UserLevels& row) const {
  return users::WriteWhileNoUsers(db_,
                                  [&](db::Executor& ex) { db::Table<UserLevels>(ex).Insert(row); });
}

UserLevels UserLevelsService::Save(const UserLevelsCreateRequest& request, bool first_run) const {
  if (!first_run) return Crud::Save(request);
  UserLevels row = request.ToEntity();
  // The route's admission check came earlier, and a user may have been created since. The guarded
  // write decides again, and a false result becomes the 401.
  if (!Repository().CreateWhileNoUsers(row)) throw api::Error(401, std::string(api::kNeedsToken));
  return row;
}

UserLevelsResponse UserLevelsService::ShowByAlias(std::string_view alias) const {
  std::string lower(alias);
  // tolower is undefined for negative values other than EOF, so each byte passes through unsigned
  // char first. "Manager" is looked up as "manager".
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return records::ReplyOf<UserLevelsResponse>(Repository().FindOneByAlias(lower));
}

void UserLevelsService::EnableApproval(const UserLevelsApprovalRequest& request) const {
  // Pieces are taken as written (no trimming); the first failure ends the request and the
  // levels switched before it stay switched.
  std::string_view ids = request.ids;
  // With "3,5" the first pass handles 3 and leaves "5"; the second finds no comma, so substr takes
  // the whole rest and the loop ends. A trailing comma leaves an empty last piece that still goes
  // to ParseId.
  while (true) {
    const size_t comma = ids.find(',');
    const uint64_t id = api::ParseId(ids.substr(0, comma));
    // The row itself is not used: the lookup makes an unknown id end the request before its
    // update.
    Repository().FindOne(id);
    Repository().SetApproval(id, request.is_approval_active);
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
}

void UserLevelsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/user-levels");
  g.Get("/", api::ListRoute<UserLevelsQueryRequestContext>(service, "UserLevels list successfully retrieved")).Staff();
  g.Get("/:id", api::ShowRoute(service, "UserLevels successfully retrieved")).Staff();
  g.Get("/alias/:alias", [this](http::Ctx& c) {
     api::Ok(c, "UserLevels successfully retrieved", records::ToJson(service.ShowByAlias(c.Param("alias"))));
   })
      .Reply<UserLevelsResponse>()
      .Summary("Get a user level by alias").Staff();
  // Open while no user exists, so a fresh installation can make the level its first
  // administrator needs.
  g.Post("/", api::BodyRoute<UserLevelsCreateRequest>(
                  [this](http::Ctx& c, const UserLevelsCreateRequest& r) {
                    api::Ok(c, "UserLevels successfully created",
                            records::ToJson(service.Save(r, api::FirstRun(c))));
                  }))
      .Reply<UserLevels>()
      .DataAlways()
      .Success("UserLevels successfully created")
      .Summary("Create")
      .AdminOrFirstUser();
  g.Put("/:id", api::UpdateRoute<UserLevelsUpdateRequest>(service, "UserLevels successfully updated")).Admin();
  g.Delete("/:id", api::DeleteRoute(service, "UserLevels successfully deleted")).Admin();
  // The path's id is not read; the levels come from `ids` in the body.
  g.Put("/approval/:id", [this](http::Ctx& c) {
     service.EnableApproval(api::ParseAndValidate<UserLevelsApprovalRequest>(c));
     api::Ok(c, "isApprovalActive of UserLevels successfully saved");
   })
      .Body<UserLevelsApprovalRequest>()
      .Summary("Switch approval on for several levels (ids separated by commas)").Admin();
}

}  // namespace user_levels
