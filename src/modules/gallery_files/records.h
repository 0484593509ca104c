// Gallery files: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace gallery_files {

struct GalleryFiles {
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
  catalogue::Lifecycle state;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("gallery_id", gallery_id, db::Int4);
    v("title", title, db::Varchar);
    v("image_path", image_path, db::Varchar);
    state.Columns(v);
  }
};

// Multipart forms; the picture comes only from the upload.
struct GalleryFilesCreateRequest {
  std::optional<int32_t> gallery_id;
  std::optional<std::string> title;

  template <class V>
  void Fields(V& v) {
    v("gallery_id", gallery_id, "required");
    v("title", title);
  }
  GalleryFiles ToEntity(std::optional<std::string> image_path) const {
    return {.gallery_id = *gallery_id, .title = title, .image_path = std::move(image_path)};
  }
};

struct GalleryFilesUpdateRequest {
  std::optional<int32_t> gallery_id;
  std::optional<std::string> title;
  std::optional<bool> is_active;

  template <class V>
  void Fields(V& v) {
    v("gallery_id", gallery_id);
    v("title", title);
    v("is_active", is_active);
  }
};

using GalleryFilesQueryRequestContext = catalogue::QueryRequestContext<GalleryFiles>;
struct GalleryFilesResponse : catalogue::Reply<GalleryFiles> {};

}  // namespace gallery_files
