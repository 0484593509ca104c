// Promotions: table row, requests and reply.
#pragma once

#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace promotions {

struct Promotions : catalogue::TitledRecord {
  static constexpr std::string_view kTable = "promotions";
  static constexpr catalogue::Member kMember{.module_type = "promotions",
                                             .prefix = "promotions",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/promotions/viewer/",
                                             .file_not_found = "Promotion file not found",
                                             .path_not_found = "Promotion thumbnail path not found",
                                             .approvable = true};
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains}};
};

// A multipart form; the picture comes only from the upload.
struct PromotionsCreateRequest {
  std::string title;
  std::optional<std::string> description;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("description", description);
  }
  Promotions ToEntity(std::optional<std::string> thumbnail_path) const {
    return {{.title = title, .description = description, .thumbnail_path = std::move(thumbnail_path)}};
  }
};

// A JSON body, which may name the picture directly.
using PromotionsUpdateRequest = catalogue::TitledUpdateRequest;
using PromotionsQueryRequestContext = catalogue::QueryRequestContext<Promotions>;
struct PromotionsResponse : catalogue::Reply<Promotions> {};

}  // namespace promotions
