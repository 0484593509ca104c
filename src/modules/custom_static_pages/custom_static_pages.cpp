/*
 * Holds the page update and the routes. Reading, by id or by slug, is open to the public, while
 * creating, changing and deleting are for staff. The service decides from the request whether
 * updated_at is written and passes that to the repository as a flag.
 */
#include "modules/custom_static_pages/custom_static_pages.h"

#include "platform/api/routes.h"

namespace custom_static_pages {

// Without a sent time the row holds a blank Timestamp, and writing it would wipe the stored one,
// hence the two column lists. is_active is in neither, because ToEntity leaves it empty.
void CustomStaticPagesRepository::Update(uint64_t id, const CustomStaticPages& row, bool with_updated_at) const {
  if (with_updated_at) Table().UpdateColumns(id, row, {"title", "description", "slug", "html_body", "updated_at"});
  else Table().UpdateColumns(id, row, {"title", "description", "slug", "html_body"});
}

void CustomStaticPagesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/custom-static-pages");
  // Pages have no published flag; staff, told from the public by their token, order by any column.
  g.Get("/", api::ListRoute<CustomStaticPagesQueryRequestContext>(
                 service, "CustomStaticPages list successfully retrieved"))
      .PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "CustomStaticPages successfully retrieved")).Public();
  // The extra "slug" segment keeps a slug such as "42" apart from the id 42.
  g.Get("/slug/:slug", [this](http::Ctx& c) {
     api::Ok(c, "CustomStaticPages successfully retrieved", records::ToJson(service.ShowBySlug(c.Param("slug"))));
   })
      .Reply<CustomStaticPagesResponse>()
      .Summary("Get by slug (exact, case-sensitive)").Public();
  g.Post("/", api::CreateRoute<CustomStaticPagesCreateRequest>(service, "CustomStaticPages successfully created")).Staff();
  g.Put("/:id", api::UpdateRoute<CustomStaticPagesUpdateRequest>(service, "CustomStaticPages successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "CustomStaticPages successfully deleted")).Staff();
}

}  // namespace custom_static_pages
