// Product specifications: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace product_specifications {

struct ProductSpecifications : catalogue::Lifecycle {
  static constexpr std::string_view kTable = "product_specifications";
  static constexpr catalogue::Member kMember{
      .module_type = "product_specifications",
      .prefix = "product-specifications",
      .picture_column = "thumbnail_path",
      .url_key = "thumbnail_url",
      .address = "/product-specifications/viewer/",
      .file_not_found = "Product specification file not found",
      .path_not_found = "Product specification thumbnail path not found"};
  static constexpr catalogue::Filter kFilters[] = {{"product_id", catalogue::Match::kNumber},
                                                   {"title", catalogue::Match::kContains}};
  int32_t id = 0;
  int32_t product_id = 0;  // not checked against products
  std::string title;
  std::optional<std::string> thumbnail_path;

  // Created from a multipart form, whose picture comes only from the upload (the create is
  // written out below: it reads product_id as an id that must be given); updated as JSON, which
  // may name the picture directly.
  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column            member                                  key               type         rules  appears in
          records::Field("id",             &ProductSpecifications::id,             "id",             db::Serial,  "",    0),
          records::Field("product_id",     &ProductSpecifications::product_id,     "product_id",     db::Int4,    "",    records::kUpdate),
          records::Field("title",          &ProductSpecifications::title,          "title",          db::Varchar, "",    records::kUpdate),
          records::Field("thumbnail_path", &ProductSpecifications::thumbnail_path, "thumbnail_path", db::Varchar, "",    records::kUpdate)),
      catalogue::kLifecycleFields);
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct ProductSpecificationsCreateRequest {
  std::optional<int32_t> product_id;
  std::string title;

  template <class V>
  void Fields(V& v) {
    v("product_id", product_id, "required");
    v("title", title, "required");
  }
  ProductSpecifications ToEntity() const { return {.product_id = *product_id, .title = title}; }
};

struct ProductSpecificationsUpdateRequest : records::Patch<ProductSpecifications> {};

using ProductSpecificationsQueryRequestContext = catalogue::QueryRequestContext<ProductSpecifications>;
struct ProductSpecificationsResponse : catalogue::Reply<ProductSpecifications> {};

}  // namespace product_specifications
