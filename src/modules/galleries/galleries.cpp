/*
 * Binds the /galleries addresses to the one service that the module's handlers share. Listing and
 * showing are public, while creating, updating and deleting ask for staff. The picture is a name
 * in the JSON body, so neither a form route nor a viewer is bound.
 */
#include "modules/galleries/galleries.h"

#include "modules/catalogue/routes.h"

namespace galleries {

void GalleriesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/galleries");
  g.Get("/", api::ListRoute<GalleriesQueryRequestContext>(service, "Galleries list successfully retrieved"))
      .Public();
  g.Get("/:id", api::ShowRoute(service, "Gallery successfully retrieved")).Public();
  g.Post("/", api::CreateRoute<GalleriesCreateRequest>(service, "Gallery successfully created")).Staff();
  g.Put("/:id", catalogue::JsonUpdateRoute<GalleriesUpdateRequest>(service, "Gallery successfully updated"))
      .Staff();
  g.Put("/:id/approve", catalogue::ApproveRoute(service, "Gallery successfully approved"));
  g.Put("/:id/reject", catalogue::RejectRoute(service, "Gallery successfully rejected"));
  g.Put("/:id/comment", catalogue::CommentRoute(service, "Komentar berhasil disimpan"));
  g.Delete("/:id", api::DeleteRoute(service, "Gallery successfully deleted")).Staff();
}

}  // namespace galleries
