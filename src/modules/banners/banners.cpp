/*
 * Connects the /banners paths to the shared route makers of api and catalogue, each given the
 * module's service; only the paths, request types, messages and access marks are set here.
 */
#include "modules/banners/banners.h"

#include "modules/catalogue/routes.h"

namespace banners {

void BannersModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/banners");
  g.Get("/", api::ListRoute<BannersQueryRequestContext>(service, "Banners list successfully retrieved"))
      .Public();
  g.Get("/viewer/:filename", catalogue::ViewerRoute(service)).Public();
  g.Get("/:id", api::ShowRoute(service, "Banner successfully retrieved")).Public();
  // Create passes a message for the title field, while the update route is given none.
  g.Post("/", catalogue::FormCreateRoute<BannersCreateRequest>(service, "Banner successfully created",
                                                               {{"title", "Title is required"}}))
      .Staff();
  g.Put("/:id", catalogue::FormUpdateRoute<BannersUpdateRequest>(service, "Banner successfully updated"))
      .Staff();
  g.Put("/:id/approve", catalogue::ApproveRoute(service, "Banner successfully approved"));
  g.Put("/:id/reject", catalogue::RejectRoute(service, "Banner successfully rejected"));
  g.Put("/:id/comment", catalogue::CommentRoute(service, "Komentar berhasil disimpan"));
  g.Delete("/:id", api::DeleteRoute(service, "Banner successfully deleted")).Staff();
}

}  // namespace banners
