// Article comments: table row, requests and the reply with the commenter's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace article_comments {

struct ArticleComments {
  static constexpr std::string_view kTable = "article_comments";
  int32_t id = 0;
  std::string message;
  int32_t article_id = 0;
  std::optional<int32_t> comment_from;  // the author's user id
  std::optional<int32_t> parent_id;     // the comment answered
  bool is_public = false;
  int32_t status_id = 0;  // 0 until reviewed, then the review's status
  std::optional<records::Timestamp> approved_at;
  bool is_active = false;  // no default: true on create, false after delete
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("message", message, db::Varchar);
    v("article_id", article_id, db::Int4);
    v("comment_from", comment_from, db::Int4);
    v("parent_id", parent_id, db::Int4);
    v("is_public", is_public, db::Bool.Default("false"));
    v("status_id", status_id, db::Int4.Default("0"));
    v("approved_at", approved_at, db::TimestampNoTz);
    v("is_active", is_active, db::Bool);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct ArticleCommentsCreateRequest {
  std::string message;
  uint32_t article_id = 0;
  std::optional<int32_t> parent_id;
  std::optional<bool> is_public;  // accepted, not stored: a review makes a comment public

  template <class V>
  void Fields(V& v) {
    v("message", message, "required");
    v("articleId", article_id, "required");
    v("parentId", parent_id);
    v("isPublic", is_public);
  }
  ArticleComments ToEntity() const {
    return {.message = message,
            .article_id = static_cast<int32_t>(article_id),
            .parent_id = parent_id,
            .is_public = false,
            .status_id = 0,
            .is_active = true};
  }
};

struct ArticleCommentsUpdateRequest {
  int32_t id = 0;  // required, but the path's id selects the row
  std::string message;
  uint32_t article_id = 0;
  std::optional<int32_t> parent_id;
  std::optional<bool> is_public;  // accepted, not applied

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("message", message, "required");
    v("articleId", article_id, "required");
    v("parentId", parent_id);
    v("isPublic", is_public);
  }
};

struct ArticleCommentsApprovalRequest {
  uint32_t id = 0;
  int32_t status_id = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("statusId", status_id, "required");
  }
};

struct ArticleCommentsQueryRequest {
  std::optional<std::string> message;
  std::optional<int64_t> article_id;
  std::optional<int64_t> comment_from;
  std::optional<int64_t> parent_id;
  std::optional<bool> is_public;
  bool published_only = false;  // the public's view: public comments only
  api::Pagination pagination;

  void Where(db::Query<ArticleComments>& q) const {
    if (message) q.WhereLike("message", *message);
    if (article_id) q.Where("article_id = ?", *article_id);
    if (comment_from) q.Where("comment_from = ?", *comment_from);
    if (parent_id) q.Where("parent_id = ?", *parent_id);
    if (is_public) q.Where("is_public = ?", *is_public);
    if (published_only) q.Where("is_public = ?", true);
  }
};

struct ArticleCommentsQueryRequestContext {
  std::string message, article_id, comment_from, parent_id, is_public;

  template <class V>
  void Fields(V& v) {
    v("message", message);
    v("articleId", article_id);
    v("commentFrom", comment_from);
    v("parentId", parent_id);
    v("isPublic", is_public);
  }
  ArticleCommentsQueryRequest ToParamRequest() const {
    return {.message = api::TextFilter(message),
            .article_id = api::IntFilter(article_id),
            .comment_from = api::IntFilter(comment_from),
            .parent_id = api::IntFilter(parent_id),
            .is_public = api::BoolFilter(is_public)};
  }
};

struct ArticleCommentsResponse {
  int32_t id = 0;
  std::string message;
  int32_t article_id = 0;
  std::optional<int32_t> comment_from_id;
  std::string comment_from_name;  // empty when there is no author or the user is gone
  std::optional<int32_t> parent_id;
  int32_t status_id = 0;
  bool is_public = false;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("message", message);
    v("articleId", article_id);
    v("commentFromId", comment_from_id);
    v("commentFromName", comment_from_name);
    v("parentId", parent_id);
    v("statusId", status_id);
    v("isPublic", is_public);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline ArticleCommentsResponse ArticleCommentsResponseMapper(const ArticleComments& row,
                                                             std::string comment_from_name) {
  return {
      row.id,        row.message,   row.article_id, row.comment_from, std::move(comment_from_name),
      row.parent_id, row.status_id, row.is_public,  row.is_active,    row.created_at,
      row.updated_at};
}

}  // namespace article_comments
