#include "modules/cities/cities.h"

#include "platform/api/routes.h"

namespace cities {

std::vector<CitiesResponse> CitiesService::All(api::Pagination& p) {
  std::vector<CitiesResponse> out;
  for (const Cities& row : repo_.GetAll(p)) out.push_back(CitiesResponseMapper(row));
  return out;
}

CitiesResponse CitiesService::Show(uint64_t id) {
  return CitiesResponseMapper(repo_.FindOne(id));
}

void CitiesService::Save(const CitiesCreateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  Cities row = request.ToEntity();
  repo_.Create(row);
}

void CitiesService::Update(uint64_t id, const CitiesUpdateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  repo_.Update(id, request.ToEntity());
}

void CitiesService::Delete(uint64_t id) { repo_.Delete(id); }

void CitiesModule::RegisterRoutes(http::Router& app) {
  http::Group g = app.MakeGroup("/cities");
  g.Get("/", api::ListRoute(service, "Cities list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "Cities successfully retrieved"));
  g.Post("/", api::CreateRoute<CitiesCreateRequest>(service, "Cities successfully created"));
  g.Put("/:id", api::UpdateRoute<CitiesUpdateRequest>(service, "Cities successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "Cities successfully deleted"));
}

}  // namespace cities
