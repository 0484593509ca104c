/*
 * Binds the /promotions addresses to the module's service. Reading is public, and the pictures
 * come from a viewer that takes a single file name. A promotion is created from a multipart form,
 * updated as JSON, and passes through the approve, reject and comment routes.
 */
#include "modules/promotions/promotions.h"

#include "modules/catalogue/routes.h"

namespace promotions {

void PromotionsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/promotions");
  g.Get("/", api::ListRoute<PromotionsQueryRequestContext>(service, "Promotions list successfully retrieved"))
      .Public();
  // Promotions::kMember.address names this same path for the picture links, so the two must change
  // together.
  g.Get("/viewer/:filename", catalogue::ViewerRoute(service)).Public();
  g.Get("/:id", api::ShowRoute(service, "Promotion successfully retrieved")).Public();
  g.Post("/", catalogue::FormCreateRoute<PromotionsCreateRequest>(service, "Promotion successfully created",
                                                                  {{"title", "Title is required"}}))
      .Staff();
  g.Put("/:id",
        catalogue::JsonUpdateRoute<PromotionsUpdateRequest>(service, "Promotion successfully updated"))
      .Staff();
  g.Put("/:id/approve", catalogue::ApproveRoute(service, "Promotion successfully approved"));
  g.Put("/:id/reject", catalogue::RejectRoute(service, "Promotion successfully rejected"));
  g.Put("/:id/comment", catalogue::CommentRoute(service, "Komentar berhasil disimpan"));
  g.Delete("/:id", api::DeleteRoute(service, "Promotion successfully deleted")).Staff();
}

}  // namespace promotions
