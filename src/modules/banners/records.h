// Banners: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace banners {

// Describes one banner row and derives its create request, update request and reply from the same
// field table, so a column is stated once. The shared catalogue templates do the work: they read
// kTable, kMember and kFilters at compile time and walk the columns through Columns. The approval
// columns come from the base struct, and their field list is joined after the banner's own, so the
// row reads as one table.
struct Banners : catalogue::ApprovalLifecycle {
  static constexpr std::string_view kTable = "banners";
  // A stored "banners/upload/2024/05/a.png" is shown as domain + "/banners/viewer/a.png", since
  // whole_name stays false. The approval routes need approvable to be true, because Media holds a
  // history service only then.
  static constexpr catalogue::Member kMember{.module_type = "banners",
                                             .prefix = "banners",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/banners/viewer/",
                                             .file_not_found = "Banner file not found",
                                             .path_not_found = "Banner thumbnail path not found",
                                             .approvable = true};
  // Column names go into the SQL text as they stand, while the query's values are bound.
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains},
                                                   {"position", catalogue::Match::kEquals},
                                                   {"status", catalogue::Match::kEquals}};
  int32_t id = 0;
  std::string title;
  std::optional<std::string> description;
  // Must stay an optional string: Picture and SetPicture pass over a column of another type
  // without an error.
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> position;  // free text placement label
  // Separate from the inherited status_id, which is the one that approve and reject write.
  std::optional<std::string> status;    // free text status label

  // Created and updated from multipart forms: the picture comes only from the upload.
  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column            member                     key               type         rules       appears in
          records::Field("id",             &Banners::id,              "id",             db::Serial,  "",         0),
          records::Field("title",          &Banners::title,           "title",          db::Varchar, "required", records::kInput),
          records::Field("description",    &Banners::description,     "description",    db::Text,    "",         records::kInput),
          records::Field("thumbnail_path", &Banners::thumbnail_path,  "thumbnail_path", db::Varchar, "",         0),
          records::Field("position",       &Banners::position,        "position",       db::Varchar, "",         records::kInput),
          records::Field("status",         &Banners::status,          "status",         db::Varchar, "",         records::kInput)),
      catalogue::kApprovalLifecycleFields);
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct BannersCreateRequest : records::Input<Banners, records::kCreate> {};
struct BannersUpdateRequest : records::Patch<Banners> {};

using BannersQueryRequestContext = catalogue::QueryRequestContext<Banners>;
// Puts thumbnail_url directly after thumbnail_path in the reply.
struct BannersResponse : catalogue::Reply<Banners> {};

}  // namespace banners
