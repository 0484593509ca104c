#include "modules/provinces/provinces.h"

#include "platform/api/routes.h"

namespace provinces {

std::vector<ProvincesResponse> ProvincesService::All(api::Pagination& p) {
  std::vector<ProvincesResponse> out;
  for (const Provinces& row : repo_.GetAll(p)) out.push_back(ProvincesResponseMapper(row));
  return out;
}

ProvincesResponse ProvincesService::Show(uint64_t id) {
  return ProvincesResponseMapper(repo_.FindOne(id));
}

void ProvincesService::Save(const ProvincesCreateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  Provinces row = request.ToEntity();
  repo_.Create(row);
}

void ProvincesService::Update(uint64_t id, const ProvincesUpdateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  repo_.Update(id, request.ToEntity());
}

void ProvincesService::Delete(uint64_t id) { repo_.Delete(id); }

void ProvincesModule::RegisterRoutes(http::Router& app) {
  http::Group g = app.MakeGroup("/provinces");
  g.Get("/", api::ListRoute(service, "Provinces list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "Provinces successfully retrieved"));
  g.Post("/", api::CreateRoute<ProvincesCreateRequest>(service, "Provinces successfully created"));
  g.Put("/:id", api::UpdateRoute<ProvincesUpdateRequest>(service, "Provinces successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "Provinces successfully deleted"));
}

}  // namespace provinces
