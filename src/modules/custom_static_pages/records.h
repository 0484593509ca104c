// Custom static pages: free-form HTML pages of the public site, found by id or slug.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/records/timestamp.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/resource/filters.h"

namespace custom_static_pages {

// Defines a page as stored, the bodies that create and change it, and its reply. The create
// request, the reply and the filters are built from the row type, whose kFields list marks where
// each field appears. The update request is separate, because it must remember whether updatedAt
// was sent, and its ToEntity turns it back into a row for the repository.
struct CustomStaticPages {
  static constexpr std::string_view kTable = "custom_static_pages";
  int32_t id = 0;
  std::string title;
  std::string description;
  // Not unique in the database, so several pages may share a slug; the slug lookup settles this by
  // taking the lowest id.
  std::string slug;
  std::string html_body;
  std::optional<bool> is_active;  // no default: true on create, false after delete
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // The update request is written out below: its updatedAt is optional, and written only when
  // sent.
  static constexpr auto kFields = records::Declare(
      //             column        member                           key            type            rules       appears in
      records::Field("id",         &CustomStaticPages::id,          "id",          db::Serial,     "",         records::kReply),
      records::Field("title",      &CustomStaticPages::title,       "title",       db::Varchar,    "required", records::kCreate | records::kReply)
          .FilteredBy(records::Match::kContains)
          .SortedForPublic(),
      records::Field("description", &CustomStaticPages::description, "description", db::Varchar,   "",         records::kCreate | records::kReply)
          .FilteredBy(records::Match::kContains),
      records::Field("slug",       &CustomStaticPages::slug,        "slug",        db::Varchar,    "required", records::kCreate | records::kReply)
          .FilteredBy(records::Match::kContains),
      records::Field("html_body",  &CustomStaticPages::html_body,   "htmlBody",    db::Text,       "required", records::kCreate | records::kReply),
      records::Field("is_active",  &CustomStaticPages::is_active,   "isActive",    db::Bool,       "",         records::kReply)
          .CreatedAs(true),
      records::Field("created_at", &CustomStaticPages::created_at,  "createdAt",   db::CreatedAt,  "",         records::kReply),
      records::Field("updated_at", &CustomStaticPages::updated_at,  "updatedAt",   db::UpdatedAt,  "",         records::kReply));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// Takes title, description, slug and htmlBody, the fields marked kCreate. is_active cannot be sent
// and is set to true through CreatedAs.
struct CustomStaticPagesCreateRequest : records::Input<CustomStaticPages, records::kCreate> {};

struct CustomStaticPagesUpdateRequest {
  int32_t id = 0;
  std::string title;
  std::string description;
  std::string slug;
  std::string html_body;
  std::optional<records::Timestamp> updated_at;

  template <class V>
  void Fields(V& v) {
    // Required in the body, yet the service picks the row by its separate id argument, and the
    // update's column lists leave this one out.
    v("id", id, "required");
    v("title", title, "required");
    // Has no "required" rule, but the column is written on each update, so an empty description
    // replaces the stored one.
    v("description", description);
    v("slug", slug, "required");
    v("htmlBody", html_body, "required");
    v("updatedAt", updated_at);
  }
  // is_active and created_at are not named and keep their initial values, so this row suits a
  // column-limited update and not a full write. An absent time becomes a blank Timestamp, which is
  // why callers must also look at updated_at.has_value().
  CustomStaticPages ToEntity() const {
    return {.id = id, .title = title, .description = description, .slug = slug, .html_body = html_body,
            .updated_at = updated_at.value_or(records::Timestamp{})};
  }
};

using CustomStaticPagesQueryRequestContext = resource::Filters<CustomStaticPages>;
struct CustomStaticPagesResponse : records::Reply<CustomStaticPages> {};

}  // namespace custom_static_pages
