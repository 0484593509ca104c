/*
 * Binds the /gallery-files addresses to the module's service: public reading, and staff writes
 * that take multipart forms both on create and on update.
 */
#include "modules/gallery_files/gallery_files.h"

#include "modules/catalogue/routes.h"

namespace gallery_files {

void GalleryFilesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/gallery-files");
  g.Get("/",
        api::ListRoute<GalleryFilesQueryRequestContext>(service, "GalleryFiles list successfully retrieved"))
      .Public();
  // The picture address in GalleryFiles::kMember ends in this same /gallery-files/viewer/ path, so
  // a change to one needs the same change to the other.
  g.Get("/viewer/:filename", catalogue::ViewerRoute(service)).Public();
  g.Get("/:id", api::ShowRoute(service, "GalleryFile successfully retrieved")).Public();
  g.Post("/", catalogue::FormCreateRoute<GalleryFilesCreateRequest>(
                  service, "GalleryFile successfully created", {{"gallery_id", "Invalid gallery_id"}}))
      .Staff();
  g.Put("/:id", catalogue::FormUpdateRoute<GalleryFilesUpdateRequest>(
                    service, "GalleryFile successfully updated", {{"gallery_id", "Invalid gallery_id"}}))
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "GalleryFile successfully deleted")).Staff();
}

}  // namespace gallery_files
