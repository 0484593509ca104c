// Promotions: offers shown on the site with a picture, approved by an administrator.
#pragma once

#include "modules/catalogue/catalogue.h"
#include "modules/promotions/records.h"

namespace promotions {

class PromotionsModule : public catalogue::Module<catalogue::Service<Promotions, PromotionsResponse>> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace promotions
