#include "modules/user_levels/user_levels.h"

#include <cctype>

#include "platform/api/routes.h"

namespace user_levels {

std::vector<UserLevels> UserLevelsRepository::GetAll(UserLevelsQueryRequest& req) {
  auto q = table_.Query().Where("is_active = ?", true);
  if (req.name) q.WhereLike("name", *req.name);
  if (req.level_number) q.Where("level_number = ?", *req.level_number);
  if (req.parent_level_id) q.Where("parent_level_id = ?", *req.parent_level_id);
  if (req.province_id) q.Where("province_id = ?", *req.province_id);
  return q.Page(req.pagination);
}

std::vector<UserLevelsResponse> UserLevelsService::All(UserLevelsQueryRequest& req) {
  std::vector<UserLevelsResponse> out;
  for (const auto& row : repo_.GetAll(req)) out.push_back(UserLevelsResponseMapper(row));
  return out;
}

UserLevelsResponse UserLevelsService::Show(uint64_t id) { return UserLevelsResponseMapper(repo_.FindOne(id)); }

UserLevelsResponse UserLevelsService::ShowByAlias(std::string_view alias) {
  std::string lower(alias);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return UserLevelsResponseMapper(repo_.FindOneByAlias(lower));
}

UserLevels UserLevelsService::Save(const UserLevelsCreateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  UserLevels row = request.ToEntity();
  repo_.Create(row);
  return row;
}

void UserLevelsService::Update(uint64_t id, const UserLevelsUpdateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  repo_.Update(id, request.ToEntity());
}

void UserLevelsService::Delete(uint64_t id) { repo_.Delete(id); }

void UserLevelsService::EnableApproval(const UserLevelsApprovalRequest& request) {
  // Pieces are taken as written (no trimming); the first failure ends the request and the
  // levels switched before it stay switched.
  std::string_view ids = request.ids;
  while (true) {
    const size_t comma = ids.find(',');
    const uint64_t id = api::ParseId(ids.substr(0, comma));
    repo_.FindOne(id);
    repo_.SetApproval(id, request.is_approval_active);
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
}

void UserLevelsModule::RegisterRoutes(http::Router& app) {
  http::Group g = app.MakeGroup("/user-levels");
  g.Get("/", api::ListRoute<UserLevelsQueryRequestContext>(service, "UserLevels list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "UserLevels successfully retrieved"));
  g.Get("/alias/:alias", [this](http::Ctx& c) {
    api::Ok(c, "UserLevels successfully retrieved", api::ToJson(service.ShowByAlias(c.Param("alias"))));
  });
  g.Post("/", api::CreateRoute<UserLevelsCreateRequest>(service, "UserLevels successfully created"));
  g.Put("/:id", api::UpdateRoute<UserLevelsUpdateRequest>(service, "UserLevels successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "UserLevels successfully deleted"));
  g.Put("/approval/:id", [this](http::Ctx& c) {
    service.EnableApproval(api::ParseAndValidate<UserLevelsApprovalRequest>(c));
    api::Ok(c, "isApprovalActive of UserLevels successfully saved");
  });
}

}  // namespace user_levels
