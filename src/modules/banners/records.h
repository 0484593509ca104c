// Banners: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace banners {

struct Banners {
  static constexpr std::string_view kTable = "banners";
  static constexpr catalogue::Member kMember{.module_type = "banners",
                                             .prefix = "banners",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/banners/viewer/",
                                             .file_not_found = "Banner file not found",
                                             .path_not_found = "Banner thumbnail path not found",
                                             .approvable = true};
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains},
                                                   {"position", catalogue::Match::kEquals},
                                                   {"status", catalogue::Match::kEquals}};
  int32_t id = 0;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> position;  // free text placement label
  std::optional<std::string> status;    // free text status label
  catalogue::ApprovalLifecycle state;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("title", title, db::Varchar);
    v("description", description, db::Text);
    v("thumbnail_path", thumbnail_path, db::Varchar);
    v("position", position, db::Varchar);
    v("status", status, db::Varchar);
    state.Columns(v);
  }
};

// A multipart form; the picture comes only from the upload.
struct BannersCreateRequest {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> position;
  std::optional<std::string> status;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("description", description);
    v("position", position);
    v("status", status);
  }
  Banners ToEntity(std::optional<std::string> thumbnail_path) const {
    return {.title = title,
            .description = description,
            .thumbnail_path = std::move(thumbnail_path),
            .position = position,
            .status = status};
  }
};

struct BannersUpdateRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> position;
  std::optional<std::string> status;
  std::optional<bool> is_active;

  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("description", description);
    v("position", position);
    v("status", status);
    v("is_active", is_active);
  }
};

using BannersQueryRequestContext = catalogue::QueryRequestContext<Banners>;
struct BannersResponse : catalogue::Reply<Banners> {};

}  // namespace banners
