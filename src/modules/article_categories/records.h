// Article categories: table row, requests, query and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace article_categories {

struct ArticleCategories {
  static constexpr std::string_view kTable = "article_categories";
  int32_t id = 0;
  std::string title;
  std::string description;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> slug;
  std::optional<int32_t> parent_id;
  std::optional<std::string> tags;
  std::optional<int32_t> position;
  std::optional<int32_t> created_by_id;
  std::optional<int32_t> old_category_id;
  int32_t status_id = 0;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("title", title, db::Varchar);
    v("description", description, db::Varchar);
    v("thumbnail_path", thumbnail_path, db::Varchar);
    v("slug", slug, db::Varchar);
    v("parent_id", parent_id, db::Int4);
    v("tags", tags, db::Varchar);
    v("position", position, db::Int4);
    v("created_by_id", created_by_id, db::Int4);
    v("old_category_id", old_category_id, db::Int4);
    v("status_id", status_id, db::Int4.Default("1"));
    v("is_publish", is_publish, db::Bool.Default("false"));
    v("published_at", published_at, db::TimestampNoTz);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct ArticleCategoriesCreateRequest {
  std::string title;
  std::string description;
  int32_t status_id = 0;
  std::optional<std::string> tags;
  std::optional<std::string> slug;
  std::optional<int32_t> created_by_id;
  std::optional<int32_t> parent_id;
  std::optional<int32_t> old_category_id;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("description", description, "required");
    v("statusId", status_id, "required");
    v("tags", tags);
    v("slug", slug);
    v("createdById", created_by_id);
    v("parentId", parent_id);
    v("oldCategoryId", old_category_id);
  }
  ArticleCategories ToEntity() const {
    return {.title = title, .description = description, .slug = slug, .parent_id = parent_id,
            .tags = tags, .old_category_id = old_category_id, .status_id = status_id};
  }
};

struct ArticleCategoriesUpdateRequest {
  int32_t id = 0;
  std::string title;
  std::string description;
  int32_t status_id = 0;
  std::optional<std::string> tags;
  std::optional<std::string> slug;
  std::optional<int32_t> parent_id;
  std::optional<int32_t> created_by_id;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("title", title, "required");
    v("description", description, "required");
    v("statusId", status_id, "required");
    v("tags", tags);
    v("slug", slug);
    v("parentId", parent_id);
    v("createdById", created_by_id);
    v("isPublish", is_publish);
    v("publishedAt", published_at);
  }
  ArticleCategories ToEntity() const {
    return {.title = title, .description = description, .slug = slug, .parent_id = parent_id,
            .tags = tags, .status_id = status_id, .is_publish = is_publish, .published_at = published_at};
  }
};

// The list filters, and the caller's level the service adds.
struct ArticleCategoriesQueryRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<int64_t> parent_id;
  std::optional<int64_t> status_id;
  std::optional<bool> is_publish;
  std::optional<int32_t> user_level_id;
  std::optional<int32_t> user_level_number;
  bool published_only = false;  // the public's view: published categories only
  api::Pagination pagination;
};

struct ArticleCategoriesQueryRequestContext {
  std::string title;
  std::string description;
  std::string parent_id;
  std::string status_id;
  std::string is_publish;

  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("description", description);
    v("parentId", parent_id);
    v("statusId", status_id);
    v("isPublish", is_publish);
  }
  ArticleCategoriesQueryRequest ToParamRequest() const {
    return {.title = api::TextFilter(title),
            .description = api::TextFilter(description),
            .parent_id = api::IntFilter(parent_id),
            .status_id = api::IntFilter(status_id),
            .is_publish = api::BoolFilter(is_publish)};
  }
};

struct ArticleCategoriesResponse {
  int32_t id = 0;
  std::string title;
  std::string description;
  std::string thumbnail_url;
  std::optional<std::string> slug;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> thumbnail_path;
  std::optional<int32_t> parent_id;
  std::optional<int32_t> old_category_id;
  std::optional<int32_t> created_by_id;
  int32_t status_id = 0;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_enabled;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("title", title);
    v("description", description);
    v("thumbnailUrl", thumbnail_url);
    v("slug", slug);
    v("tags", tags);
    v("thumbnailPath", thumbnail_path);
    v("parentId", parent_id);
    v("oldCategoryId", old_category_id);
    v("createdById", created_by_id);
    v("statusId", status_id);
    v("isPublish", is_publish);
    v("publishedAt", published_at);
    v("isEnabled", is_enabled);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

// `domain` is the application's public address (app.domain).
ArticleCategoriesResponse ArticleCategoriesResponseMapper(const ArticleCategories& row, const std::string& domain);

}  // namespace article_categories
