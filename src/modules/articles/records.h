// Articles: the table row. The article routes build on it; thumbnails are kept here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace articles {

struct Articles {
  static constexpr std::string_view kTable = "articles";
  int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<int32_t> category_id;
  std::optional<std::string> html_description;
  std::optional<int32_t> type_id;
  std::optional<std::string> tags;
  std::optional<std::string> thumbnail_name;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> page_url;
  std::optional<int32_t> created_by_id;
  std::optional<int32_t> ai_article_id;
  std::optional<int32_t> comment_count;
  std::optional<int32_t> share_count;
  std::optional<int32_t> view_count;
  std::optional<int32_t> status_id;
  std::optional<int32_t> old_id;
  std::optional<int32_t> need_approval_from;
  std::optional<std::string> has_approved_by;
  std::optional<bool> is_publish;
  std::optional<bool> is_banner;
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_draft;
  std::optional<records::Timestamp> drafted_at;
  std::optional<std::string> publish_schedule;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("title", title, db::Varchar);
    v("slug", slug, db::Varchar);
    v("description", description, db::Varchar);
    v("category_id", category_id, db::Int4);
    v("html_description", html_description, db::Varchar);
    v("type_id", type_id, db::Int4);
    v("tags", tags, db::Varchar);
    v("thumbnail_name", thumbnail_name, db::Varchar);
    v("thumbnail_path", thumbnail_path, db::Varchar);
    v("page_url", page_url, db::Varchar);
    v("created_by_id", created_by_id, db::Int4);
    v("ai_article_id", ai_article_id, db::Int4);
    v("comment_count", comment_count, db::Int4.Default("0"));
    v("share_count", share_count, db::Int4.Default("0"));
    v("view_count", view_count, db::Int4.Default("0"));
    v("status_id", status_id, db::Int4);
    v("old_id", old_id, db::Int4);
    v("need_approval_from", need_approval_from, db::Int4);
    v("has_approved_by", has_approved_by, db::Varchar);
    v("is_publish", is_publish, db::Bool.Default("false"));
    v("is_banner", is_banner, db::Bool.Default("false"));
    v("published_at", published_at, db::TimestampNoTz);
    v("is_draft", is_draft, db::Bool.Default("false"));
    v("drafted_at", drafted_at, db::TimestampNoTz);
    v("publish_schedule", publish_schedule, db::Varchar);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

}  // namespace articles
