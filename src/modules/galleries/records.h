// Galleries: table row, requests and reply. A gallery is written as JSON; its pictures are
// gallery files.
#pragma once

#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace galleries {

// No uploads and no viewer: the address carries the whole stored name, and no route of this
// system serves it.
struct Galleries : catalogue::TitledRecord {
  static constexpr std::string_view kTable = "galleries";
  static constexpr catalogue::Member kMember{.module_type = "galleries",
                                             .prefix = "galleries",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/galleries/thumbnail/viewer/",
                                             .whole_name = true,
                                             .approvable = true};
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains}};
};

struct GalleriesCreateRequest {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> thumbnail_path;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("description", description);
    v("thumbnail_path", thumbnail_path);
  }
  Galleries ToEntity() const {
    return {{.title = title, .description = description, .thumbnail_path = thumbnail_path}};
  }
};

using GalleriesUpdateRequest = catalogue::TitledUpdateRequest;
using GalleriesQueryRequestContext = catalogue::QueryRequestContext<Galleries>;
struct GalleriesResponse : catalogue::Reply<Galleries> {};

}  // namespace galleries
