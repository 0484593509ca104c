// Galleries: table row, requests and reply. A gallery is written as JSON; its pictures are
// gallery files.
#pragma once

#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace galleries {

// No uploads and no viewer: the address carries the whole stored name, and no route of this
// system serves it. A gallery is created and updated as JSON, its picture named in the body.
struct Galleries : catalogue::ApprovalLifecycle {
  static constexpr std::string_view kTable = "galleries";
  static constexpr catalogue::Member kMember{.module_type = "galleries",
                                             .prefix = "galleries",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/galleries/thumbnail/viewer/",
                                             .whole_name = true,
                                             .approvable = true};
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains}};
  int32_t id = 0;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> thumbnail_path;

  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column            member                       key               type         rules       appears in
          records::Field("id",             &Galleries::id,              "id",             db::Serial,  "",         0),
          records::Field("title",          &Galleries::title,           "title",          db::Varchar, "required", records::kInput),
          records::Field("description",    &Galleries::description,     "description",    db::Text,    "",         records::kInput),
          records::Field("thumbnail_path", &Galleries::thumbnail_path,  "thumbnail_path", db::Varchar, "",         records::kInput)),
      catalogue::kApprovalLifecycleFields);
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct GalleriesCreateRequest : records::Input<Galleries, records::kCreate> {};
struct GalleriesUpdateRequest : records::Patch<Galleries> {};
using GalleriesQueryRequestContext = catalogue::QueryRequestContext<Galleries>;
struct GalleriesResponse : catalogue::Reply<Galleries> {};

}  // namespace galleries
