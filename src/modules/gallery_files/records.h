// Gallery files: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace gallery_files {

struct GalleryFiles : catalogue::Lifecycle {
  static constexpr std::string_view kTable = "gallery_files";
  static constexpr catalogue::Member kMember{.module_type = "gallery_files",
                                             .prefix = "gallery-files",
                                             .picture_column = "image_path",
                                             .url_key = "image_url",
                                             .address = "/gallery-files/viewer/",
                                             .file_not_found = "Gallery file not found",
                                             .path_not_found = "Gallery image path not found"};
  static constexpr catalogue::Filter kFilters[] = {{"gallery_id", catalogue::Match::kNumber},
                                                   {"title", catalogue::Match::kContains}};
  int32_t id = 0;
  int32_t gallery_id = 0;  // not checked against galleries
  std::optional<std::string> title;
  std::optional<std::string> image_path;

  // Created and updated from multipart forms: the picture comes only from the upload. The create
  // is written out below: it reads gallery_id as an id that must be given.
  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column        member                      key           type         rules  appears in
          records::Field("id",         &GalleryFiles::id,          "id",         db::Serial,  "",    0),
          records::Field("gallery_id", &GalleryFiles::gallery_id,  "gallery_id", db::Int4,    "",    records::kUpdate),
          records::Field("title",      &GalleryFiles::title,       "title",      db::Varchar, "",    records::kUpdate),
          records::Field("image_path", &GalleryFiles::image_path,  "image_path", db::Varchar, "",    0)),
      catalogue::kLifecycleFields);
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct GalleryFilesCreateRequest {
  std::optional<int32_t> gallery_id;
  std::optional<std::string> title;

  template <class V>
  void Fields(V& v) {
    v("gallery_id", gallery_id, "required");
    v("title", title);
  }
  GalleryFiles ToEntity() const { return {.gallery_id = *gallery_id, .title = title}; }
};

struct GalleryFilesUpdateRequest : records::Patch<GalleryFiles> {};

using GalleryFilesQueryRequestContext = catalogue::QueryRequestContext<GalleryFiles>;
struct GalleryFilesResponse : catalogue::Reply<GalleryFiles> {};

}  // namespace gallery_files
