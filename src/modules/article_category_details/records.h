// Links between articles and categories.
#pragma once

#include <cstdint>
#include <optional>

#include "modules/article_categories/records.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace article_category_details {

struct ArticleCategoryDetails {
  static constexpr std::string_view kTable = "article_category_details";
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t category_id = 0;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};
  // The linked category, when it is loaded and exists.
  std::optional<article_categories::ArticleCategories> category;

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("article_id", article_id, db::Int4);
    v("category_id", category_id, db::Int4.References("article_categories"));
    v("is_active", is_active, db::Bool);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct ArticleCategoryDetailsCreateRequest {
  int32_t article_id = 0;
  int32_t category_id = 0;
  bool is_active = false;

  template <class V>
  void Fields(V& v) {
    v("articleId", article_id, "required");
    v("categoryId", category_id, "required");
    v("isActive", is_active, "required");
  }
  ArticleCategoryDetails ToEntity() const {
    return {.article_id = article_id, .category_id = category_id, .is_active = is_active};
  }
};

struct ArticleCategoryDetailsUpdateRequest {
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t category_id = 0;
  bool is_active = false;
  std::optional<records::Timestamp> created_at;
  std::optional<records::Timestamp> updated_at;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("articleId", article_id, "required");
    v("categoryId", category_id, "required");
    v("isActive", is_active, "required");
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

struct ArticleCategoryDetailsResponse {
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t category_id = 0;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("articleId", article_id);
    v("categoryId", category_id);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline ArticleCategoryDetailsResponse ArticleCategoryDetailsResponseMapper(const ArticleCategoryDetails& row) {
  return {row.id, row.article_id, row.category_id, row.is_active, row.created_at, row.updated_at};
}

}  // namespace article_category_details
