// Product specifications: titled specification pictures of a product.
#pragma once

#include "modules/catalogue/catalogue.h"
#include "modules/product_specifications/records.h"

namespace product_specifications {

class ProductSpecificationsModule
    : public catalogue::Module<catalogue::Service<ProductSpecifications, ProductSpecificationsResponse>> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace product_specifications
