// Gallery files: the pictures of a gallery, each served by its own viewer address.
#pragma once

#include "modules/catalogue/catalogue.h"
#include "modules/gallery_files/records.h"

namespace gallery_files {

class GalleryFilesModule : public catalogue::Module<catalogue::Service<GalleryFiles, GalleryFilesResponse>> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace gallery_files
