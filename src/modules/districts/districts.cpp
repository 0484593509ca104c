/*
 * Registers the five standard district endpoints on the shared route builders, with reading public
 * and writing for staff; the list route names no query type, unlike those of clients, pages and
 * feedbacks.
 */
#include "modules/districts/districts.h"

#include "platform/api/routes.h"

namespace districts {

void DistrictsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/districts");
  g.Get("/", api::ListRoute(service, "Districts list successfully retrieved")).Public();
  g.Get("/:id", api::ShowRoute(service, "Districts successfully retrieved")).Public();
  g.Post("/", api::CreateRoute<DistrictsCreateRequest>(service, "Districts successfully created")).Staff();
  g.Put("/:id", api::UpdateRoute<DistrictsUpdateRequest>(service, "Districts successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "Districts successfully deleted")).Staff();
}

}  // namespace districts
