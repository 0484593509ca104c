// Banners: pictures of the site's front page, approved by an administrator.
#pragma once

#include "modules/banners/records.h"
#include "modules/catalogue/catalogue.h"

namespace banners {

class BannersModule : public catalogue::Module<catalogue::Service<Banners, BannersResponse>> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace banners
