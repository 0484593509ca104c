// Products: the car models of the site with a main picture and colours, each colour with its own
// picture; approved by an administrator. The viewer serves the module's objects by their whole
// name.
#pragma once

#include <string>
#include <vector>

#include "modules/catalogue/catalogue.h"
#include "modules/products/records.h"

namespace products {

// "products/colors/<year>/<month>/<stem>_<n>[.<ext>]" for a colour image named `file_name`.
std::string ColorImageName(std::string_view file_name);

class ProductsService : public catalogue::Service<Products, ProductsResponse> {
 public:
  using Service::Service;

  // The main picture, then colour j's image from the j-th file of "color_images" for every named
  // colour (unnamed ones are dropped; a failed image leaves its colour without one).
  ProductsResponse Save(const http::Form& form, const ProductsCreateRequest& request) const;
  // Colour names keep the image stored for that name.
  ProductsResponse Update(const http::Form& form, uint64_t id, const ProductsUpdateRequest& request) const;
  // Any object under products/, by its whole name (a leading "/" dropped), opened as `request` asks.
  storage::StoredObject Viewer(std::string_view name, const resource::ViewerAsk& request) const;

 private:
  std::optional<std::string> UploadColorFile(const http::UploadedFile& file) const;
  std::string NamedColors(uint64_t id, const std::vector<std::string>& names) const;
};

class ProductsModule : public catalogue::Module<ProductsService> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace products
