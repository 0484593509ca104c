// Products: table row, requests and reply. A product's colours are stored as compact JSON text:
// an array of {"name": text, "image_path": object name or null}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/catalogue/records.h"

namespace products {

// The reply addresses carry the whole object name, which the wildcard viewer serves.
struct Products : catalogue::ApprovalLifecycle {
  static constexpr std::string_view kTable = "products";
  static constexpr catalogue::Member kMember{.module_type = "products",
                                             .prefix = "products",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/api/products/viewer/",
                                             .whole_name = true,
                                             .approvable = true};
  // The list does not read "status".
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains},
                                                   {"variant", catalogue::Match::kEquals}};
  int32_t id = 0;
  std::string title;
  std::optional<std::string> variant;
  std::optional<std::string> price;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> colors;
  std::optional<std::string> status;  // no route writes it

  // The requests are written out below: they read colors as lists.
  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column            member                     key               type         rules  appears in
          records::Field("id",             &Products::id,             "id",             db::Serial,  "",    0),
          records::Field("title",          &Products::title,          "title",          db::Varchar, "",    0),
          records::Field("variant",        &Products::variant,        "variant",        db::Varchar, "",    0),
          records::Field("price",          &Products::price,          "price",          db::Varchar, "",    0),
          records::Field("thumbnail_path", &Products::thumbnail_path, "thumbnail_path", db::Varchar, "",    0),
          records::Field("colors",         &Products::colors,         "colors",         db::Text,    "",    0),
          records::Field("status",         &Products::status,         "status",         db::Varchar, "",    0)),
      catalogue::kApprovalLifecycleFields);
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// One colour as a create request gives it and as it is stored.
struct ProductColorRequest {
  std::string name;
  std::optional<std::string> image_path;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("image_path", image_path);
  }
};

// A multipart form; "colors" is a JSON array of colours whose images come in "color_images".
struct ProductsCreateRequest {
  std::string title;
  std::optional<std::string> variant;
  std::optional<std::string> price;
  std::optional<std::vector<ProductColorRequest>> colors;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("variant", variant);
    v("price", price);
    v("colors", colors);
  }
  // The colours as given, until their images are stored.
  Products ToEntity() const {
    return {.title = title,
            .variant = variant,
            .price = price,
            .colors = colors ? catalogue::CompactJson(records::Encode(*colors)) : std::string()};
  }
};

// A multipart form; "colors" is a JSON array of colour names.
struct ProductsUpdateRequest {
  std::optional<std::string> title;
  std::optional<std::string> variant;
  std::optional<std::string> price;
  std::optional<std::vector<std::string>> colors;
  std::optional<bool> is_active;

  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("variant", variant);
    v("price", price);
    v("colors", colors);
    v("is_active", is_active);
  }
};

using ProductsQueryRequestContext = catalogue::QueryRequestContext<Products>;

struct ProductColorResponse {
  std::string name;
  std::optional<std::string> image_path;
  std::optional<std::string> image_url;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("image_path", image_path);
    v("image_url", image_url);
  }
};

// The stored colour text read back as colours with their addresses; null without colours.
struct ProductColors {
  std::optional<std::vector<ProductColorResponse>> colors;

  template <class V>
  void Fields(V& v) {
    v("colors", colors);
  }
  static ProductColors From(const Products& row, const std::string& domain);
};

struct ProductsResponse : catalogue::Reply<Products, ProductColors> {};

// The stored colours: entries that read are kept (a bare name, as earlier updates stored them,
// is a colour without image); text that is no JSON array has none.
std::vector<ProductColorRequest> StoredColors(const std::optional<std::string>& text);

}  // namespace products
