// Links between articles and categories.
#pragma once

#include <cstdint>
#include <optional>

#include "modules/article_categories/records.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace article_category_details {

// One link between an article and a category. The schema declares a reference for category_id but
// not for article_id, so code that joins to articles should allow for a missing one.
struct ArticleCategoryDetails {
  static constexpr std::string_view kTable = "article_category_details";
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t category_id = 0;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};
  // The linked category, when it is loaded and exists: no column of its own.
  std::optional<article_categories::ArticleCategories> category;

  // The update request is written out below: it may carry the two times, written only when sent.
  static constexpr auto kFields = records::Declare(
      //             column        member                                key           type                                        rules       appears in
      records::Field("id",          &ArticleCategoryDetails::id,          "id",         db::Serial,                                 "",         records::kReply),
      records::Field("article_id",  &ArticleCategoryDetails::article_id,  "articleId",  db::Int4,                                   "required", records::kCreate | records::kReply),
      records::Field("category_id", &ArticleCategoryDetails::category_id, "categoryId", db::Int4.References("article_categories"), "required", records::kCreate | records::kReply),
      records::Field("is_active",   &ArticleCategoryDetails::is_active,   "isActive",   db::Bool,                                   "required", records::kCreate | records::kReply),
      records::Field("created_at",  &ArticleCategoryDetails::created_at,  "createdAt",  db::CreatedAt,                              "",         records::kReply),
      records::Field("updated_at",  &ArticleCategoryDetails::updated_at,  "updatedAt",  db::UpdatedAt,                              "",         records::kReply));
  // category is not declared in kFields, so this walk passes over it. A row read from the table
  // has it unset until FindByArticleId fills it in.
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// Takes the article, the category and the active flag; the id and both times are not marked for
// create.
struct ArticleCategoryDetailsCreateRequest : records::Input<ArticleCategoryDetails, records::kCreate> {};

// Its values are direct members, while the create request keeps them in row. The times are
// optional here though the row's are not: unset is how the repository's Update knows to keep
// created_at and to stamp updated_at itself.
struct ArticleCategoryDetailsUpdateRequest {
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t category_id = 0;
  bool is_active = false;
  std::optional<records::Timestamp> created_at;
  std::optional<records::Timestamp> updated_at;

  // The times have no rule, so a body may leave them out, while the other four keys are required.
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

// Built from the kReply marks, so a client gets categoryId but not the loaded category.
struct ArticleCategoryDetailsResponse : records::Reply<ArticleCategoryDetails> {};

}  // namespace article_category_details
