// Product specifications: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace product_specifications {

struct ProductSpecifications {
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
  catalogue::Lifecycle state;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("product_id", product_id, db::Int4);
    v("title", title, db::Varchar);
    v("thumbnail_path", thumbnail_path, db::Varchar);
    state.Columns(v);
  }
};

// A multipart form; the picture comes only from the upload.
struct ProductSpecificationsCreateRequest {
  std::optional<int32_t> product_id;
  std::string title;

  template <class V>
  void Fields(V& v) {
    v("product_id", product_id, "required");
    v("title", title, "required");
  }
  ProductSpecifications ToEntity(std::optional<std::string> thumbnail_path) const {
    return {.product_id = *product_id, .title = title, .thumbnail_path = std::move(thumbnail_path)};
  }
};

// A JSON body, which may name the picture directly.
struct ProductSpecificationsUpdateRequest {
  std::optional<int32_t> product_id;
  std::optional<std::string> title;
  std::optional<std::string> thumbnail_path;
  std::optional<bool> is_active;

  template <class V>
  void Fields(V& v) {
    v("product_id", product_id);
    v("title", title);
    v("thumbnail_path", thumbnail_path);
    v("is_active", is_active);
  }
};

using ProductSpecificationsQueryRequestContext = catalogue::QueryRequestContext<ProductSpecifications>;
struct ProductSpecificationsResponse : catalogue::Reply<ProductSpecifications> {};

}  // namespace product_specifications
