#include "modules/districts/districts.h"

#include "platform/api/routes.h"

namespace districts {

std::vector<DistrictsResponse> DistrictsService::All(api::Pagination& p) {
  std::vector<DistrictsResponse> out;
  for (const Districts& row : repo_.GetAll(p)) out.push_back(DistrictsResponseMapper(row));
  return out;
}

DistrictsResponse DistrictsService::Show(uint64_t id) {
  return DistrictsResponseMapper(repo_.FindOne(id));
}

void DistrictsService::Save(const DistrictsCreateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  Districts row = request.ToEntity();
  repo_.Create(row);
}

void DistrictsService::Update(uint64_t id, const DistrictsUpdateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  repo_.Update(id, request.ToEntity());
}

void DistrictsService::Delete(uint64_t id) { repo_.Delete(id); }

void DistrictsModule::RegisterRoutes(http::Router& app) {
  http::Group g = app.MakeGroup("/districts");
  g.Get("/", api::ListRoute(service, "Districts list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "Districts successfully retrieved"));
  g.Post("/", api::CreateRoute<DistrictsCreateRequest>(service, "Districts successfully created"));
  g.Put("/:id", api::UpdateRoute<DistrictsUpdateRequest>(service, "Districts successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "Districts successfully deleted"));
}

}  // namespace districts
