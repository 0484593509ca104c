#include "modules/custom_static_pages/custom_static_pages.h"

#include "platform/api/routes.h"

namespace custom_static_pages {

std::vector<CustomStaticPages> CustomStaticPagesRepository::GetAll(CustomStaticPagesQueryRequest& req) {
  auto q = table_.Query().Where("is_active = ?", true);
  if (req.title) q.WhereLike("title", *req.title);
  if (req.description) q.WhereLike("description", *req.description);
  if (req.slug) q.WhereLike("slug", *req.slug);
  return q.Page(req.pagination);
}

void CustomStaticPagesRepository::Update(uint64_t id, const CustomStaticPages& row, bool with_updated_at) {
  if (with_updated_at) table_.UpdateColumns(id, row, {"title", "description", "slug", "html_body", "updated_at"});
  else table_.UpdateColumns(id, row, {"title", "description", "slug", "html_body"});
}

std::vector<CustomStaticPagesResponse> CustomStaticPagesService::All(CustomStaticPagesQueryRequest& req) {
  std::vector<CustomStaticPagesResponse> out;
  for (const auto& row : repo_.GetAll(req)) out.push_back(CustomStaticPagesResponseMapper(row));
  return out;
}

CustomStaticPagesResponse CustomStaticPagesService::Show(uint64_t id) {
  return CustomStaticPagesResponseMapper(repo_.FindOne(id));
}

CustomStaticPagesResponse CustomStaticPagesService::ShowBySlug(std::string_view slug) {
  return CustomStaticPagesResponseMapper(repo_.FindOneBySlug(slug));
}

CustomStaticPages CustomStaticPagesService::Save(const CustomStaticPagesCreateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  CustomStaticPages row = request.ToEntity();
  repo_.Create(row);
  return row;
}

void CustomStaticPagesService::Update(uint64_t id, const CustomStaticPagesUpdateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  repo_.Update(id, request.ToEntity(), request.updated_at.has_value());
}

void CustomStaticPagesService::Delete(uint64_t id) { repo_.Delete(id); }

void CustomStaticPagesModule::RegisterRoutes(http::Router& app) {
  http::Group g = app.MakeGroup("/custom-static-pages");
  g.Get("/", api::ListRoute<CustomStaticPagesQueryRequestContext>(service, "CustomStaticPages list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "CustomStaticPages successfully retrieved"));
  g.Get("/slug/:slug", [this](http::Ctx& c) {
    api::Ok(c, "CustomStaticPages successfully retrieved", api::ToJson(service.ShowBySlug(c.Param("slug"))));
  });
  g.Post("/", api::CreateRoute<CustomStaticPagesCreateRequest>(service, "CustomStaticPages successfully created"));
  g.Put("/:id", api::UpdateRoute<CustomStaticPagesUpdateRequest>(service, "CustomStaticPages successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "CustomStaticPages successfully deleted"));
}

}  // namespace custom_static_pages
