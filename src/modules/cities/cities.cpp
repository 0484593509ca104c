/*
 * Puts the five standard endpoints for cities under /cities, each handler built on the module's
 * one service; the two reads are marked Public, while create, update and delete are marked Staff.
 */
#include "modules/cities/cities.h"

#include "platform/api/routes.h"

namespace cities {

void CitiesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/cities");
  g.Get("/", api::ListRoute(service, "Cities list successfully retrieved")).Public();
  g.Get("/:id", api::ShowRoute(service, "Cities successfully retrieved")).Public();
  g.Post("/", api::CreateRoute<CitiesCreateRequest>(service, "Cities successfully created")).Staff();
  g.Put("/:id", api::UpdateRoute<CitiesUpdateRequest>(service, "Cities successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "Cities successfully deleted")).Staff();
}

}  // namespace cities
