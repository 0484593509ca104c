/*
 * Binds the five standard endpoints under /provinces to the module's one `service`, with the list
 * and single read marked public and the create, update and delete marked for staff.
 */
#include "modules/provinces/provinces.h"

#include "platform/api/routes.h"

namespace provinces {

void ProvincesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/provinces");
  g.Get("/", api::ListRoute(service, "Provinces list successfully retrieved")).Public();
  g.Get("/:id", api::ShowRoute(service, "Provinces successfully retrieved")).Public();
  g.Post("/", api::CreateRoute<ProvincesCreateRequest>(service, "Provinces successfully created")).Staff();
  g.Put("/:id", api::UpdateRoute<ProvincesUpdateRequest>(service, "Provinces successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "Provinces successfully deleted")).Staff();
}

}  // namespace provinces
