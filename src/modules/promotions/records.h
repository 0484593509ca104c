// Promotions: table row, requests and reply.
#pragma once

#include <optional>
#include <string>

#include "modules/catalogue/records.h"

namespace promotions {

// One row of the promotions table, together with the constants and field list that the shared
// catalogue and records templates read. The requests and the reply below are derived from it, so a
// change here reaches the routes as well.
struct Promotions : catalogue::ApprovalLifecycle {
  static constexpr std::string_view kTable = "promotions";
  // The address must stay in step with the viewer route that PromotionsModule binds. The
  // picture_column text has to match the thumbnail_path column declared in kFields.
  static constexpr catalogue::Member kMember{.module_type = "promotions",
                                             .prefix = "promotions",
                                             .picture_column = "thumbnail_path",
                                             .url_key = "thumbnail_url",
                                             .address = "/promotions/viewer/",
                                             .file_not_found = "Promotion file not found",
                                             .path_not_found = "Promotion thumbnail path not found",
                                             .approvable = true};
  static constexpr catalogue::Filter kFilters[] = {{"title", catalogue::Match::kContains}};
  int32_t id = 0;
  std::string title;
  std::optional<std::string> description;
  // Null when the promotion has no picture. It holds a stored name, while the reply gives the link
  // under thumbnail_url.
  std::optional<std::string> thumbnail_path;

  // Created from a multipart form, whose picture comes only from the upload; updated as JSON,
  // which may name the picture directly.
  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column            member                        key               type         rules       appears in
          records::Field("id",             &Promotions::id,              "id",             db::Serial,  "",         0),
          records::Field("title",          &Promotions::title,           "title",          db::Varchar, "required", records::kInput),
          records::Field("description",    &Promotions::description,     "description",    db::Text,    "",         records::kInput),
          records::Field("thumbnail_path", &Promotions::thumbnail_path,  "thumbnail_path", db::Varchar, "",         records::kUpdate)),
      catalogue::kApprovalLifecycleFields);
  // Visits the columns listed in kFields, so a new member stays unknown to the table until it has
  // an entry there.
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// Takes its fields from the kFields entries open to create: title, which is required, and
// description. The entry for thumbnail_path is marked kUpdate, which keeps it out of this request.
struct PromotionsCreateRequest : records::Input<Promotions, records::kCreate> {};
struct PromotionsUpdateRequest : records::Patch<Promotions> {};
using PromotionsQueryRequestContext = catalogue::QueryRequestContext<Promotions>;
struct PromotionsResponse : catalogue::Reply<Promotions> {};

}  // namespace promotions
