#include "modules/provinces/provinces.h"

#include "platform/api/routes.h"

namespace provinces {

void ProvincesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/provinces");
  g.Get("/", api::ListRoute(service, "Provinces list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "Provinces successfully retrieved"));
  g.Post("/", api::CreateRoute<ProvincesCreateRequest>(service, "Provinces successfully created"));
  g.Put("/:id", api::UpdateRoute<ProvincesUpdateRequest>(service, "Provinces successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "Provinces successfully deleted"));
}

}  // namespace provinces
