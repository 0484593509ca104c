// Custom static pages: free-form HTML pages of the public site, found by id or slug.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/records/timestamp.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"

namespace custom_static_pages {

struct CustomStaticPages {
  static constexpr std::string_view kTable = "custom_static_pages";
  int32_t id = 0;
  std::string title;
  std::string description;
  std::string slug;
  std::string html_body;
  std::optional<bool> is_active;  // no default: true on create, false after delete
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("title", title, db::Varchar);
    v("description", description, db::Varchar);
    v("slug", slug, db::Varchar);
    v("html_body", html_body, db::Text);
    v("is_active", is_active, db::Bool);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct CustomStaticPagesCreateRequest {
  std::string title;
  std::string description;
  std::string slug;
  std::string html_body;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("description", description);
    v("slug", slug, "required");
    v("htmlBody", html_body, "required");
  }
  CustomStaticPages ToEntity() const {
    return {.title = title, .description = description, .slug = slug, .html_body = html_body, .is_active = true};
  }
};

struct CustomStaticPagesUpdateRequest {
  int32_t id = 0;
  std::string title;
  std::string description;
  std::string slug;
  std::string html_body;
  std::optional<records::Timestamp> updated_at;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("title", title, "required");
    v("description", description);
    v("slug", slug, "required");
    v("htmlBody", html_body, "required");
    v("updatedAt", updated_at);
  }
  CustomStaticPages ToEntity() const {
    return {.id = id, .title = title, .description = description, .slug = slug, .html_body = html_body,
            .updated_at = updated_at.value_or(records::Timestamp{})};
  }
};

struct CustomStaticPagesQueryRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> slug;
  api::Pagination pagination;

  void Where(db::Query<CustomStaticPages>& q) const {
    if (title) q.WhereLike("title", *title);
    if (description) q.WhereLike("description", *description);
    if (slug) q.WhereLike("slug", *slug);
  }
};

struct CustomStaticPagesQueryRequestContext {
  std::string title;
  std::string description;
  std::string slug;

  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("description", description);
    v("slug", slug);
  }
  CustomStaticPagesQueryRequest ToParamRequest() const {
    return {.title = api::TextFilter(title), .description = api::TextFilter(description),
            .slug = api::TextFilter(slug)};
  }
};

struct CustomStaticPagesResponse {
  int32_t id = 0;
  std::string title;
  std::string description;
  std::string slug;
  std::string html_body;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("title", title);
    v("description", description);
    v("slug", slug);
    v("htmlBody", html_body);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline CustomStaticPagesResponse CustomStaticPagesResponseMapper(const CustomStaticPages& row) {
  return {row.id, row.title, row.description, row.slug, row.html_body, row.is_active, row.created_at, row.updated_at};
}

}  // namespace custom_static_pages
