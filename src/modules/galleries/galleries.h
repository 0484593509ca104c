// Galleries: albums of the site, approved by an administrator; their pictures are gallery files.
#pragma once

#include "modules/catalogue/catalogue.h"
#include "modules/galleries/records.h"

namespace galleries {

class GalleriesModule : public catalogue::Module<catalogue::Service<Galleries, GalleriesResponse>> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace galleries
