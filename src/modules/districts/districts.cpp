#include "modules/districts/districts.h"

#include "platform/api/routes.h"

namespace districts {

void DistrictsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/districts");
  g.Get("/", api::ListRoute(service, "Districts list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "Districts successfully retrieved"));
  g.Post("/", api::CreateRoute<DistrictsCreateRequest>(service, "Districts successfully created"));
  g.Put("/:id", api::UpdateRoute<DistrictsUpdateRequest>(service, "Districts successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "Districts successfully deleted"));
}

}  // namespace districts
