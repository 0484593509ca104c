// Article approvals: one row per decision on an article (the first written by its creation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace article_approvals {

struct ArticleApprovals {
  static constexpr std::string_view kTable = "article_approvals";
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t approval_by = 0;
  int32_t status_id = 0;
  std::string message;
  std::optional<int32_t> approval_at_level;
  records::Timestamp created_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("article_id", article_id, db::Int4);
    v("approval_by", approval_by, db::Int4);
    v("status_id", status_id, db::Int4);
    v("message", message, db::Varchar);
    v("approval_at_level", approval_at_level, db::Int4);
    v("created_at", created_at, db::CreatedAt);
  }
};

struct ArticleApprovalsCreateRequest {
  int32_t article_id = 0;
  int32_t status_id = 0;
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("articleId", article_id, "required");
    v("statusId", status_id, "required");
    v("message", message, "required");
  }
};

struct ArticleApprovalsUpdateRequest {
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t status_id = 0;
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("articleId", article_id, "required");
    v("statusId", status_id, "required");
    v("message", message, "required");
  }
  ArticleApprovals ToEntity() const { return {.article_id = article_id, .status_id = status_id, .message = message}; }
};

struct ArticleApprovalsQueryRequest {
  std::optional<int64_t> article_id;
  std::optional<int64_t> approval_by;
  std::optional<int64_t> status_id;
  std::optional<std::string> message;
  std::optional<int64_t> approval_at_level;
  api::Pagination pagination;

  void Where(db::Query<ArticleApprovals>& q) const {
    if (article_id) q.Where("article_id = ?", *article_id);
    if (approval_by) q.Where("approval_by = ?", *approval_by);
    if (status_id) q.Where("status_id = ?", *status_id);
    if (message) q.WhereLike("message", *message);
    if (approval_at_level) q.Where("approval_at_level = ?", *approval_at_level);
  }
};

struct ArticleApprovalsQueryRequestContext {
  std::string article_id, approval_by, status_id, message, approval_at_level;

  template <class V>
  void Fields(V& v) {
    v("articleId", article_id);
    v("approvalBy", approval_by);
    v("statusId", status_id);
    v("message", message);
    v("approvalAtLevel", approval_at_level);
  }
  ArticleApprovalsQueryRequest ToParamRequest() const {
    return {.article_id = api::IntFilter(article_id),
            .approval_by = api::IntFilter(approval_by),
            .status_id = api::IntFilter(status_id),
            .message = api::TextFilter(message),
            .approval_at_level = api::IntFilter(approval_at_level)};
  }
};

struct ArticleApprovalsResponse {
  int32_t id = 0;
  int32_t article_id = 0;
  int32_t approval_by = 0;
  int32_t status_id = 0;
  std::string message;
  std::optional<int32_t> approval_at_level;
  records::Timestamp created_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("articleId", article_id);
    v("approvalBy", approval_by);
    v("statusId", status_id);
    v("message", message);
    v("approvalAtLevel", approval_at_level);
    v("createdAt", created_at);
  }
};

inline ArticleApprovalsResponse ArticleApprovalsResponseMapper(const ArticleApprovals& row) {
  return {row.id, row.article_id, row.approval_by, row.status_id, row.message, row.approval_at_level, row.created_at};
}

}  // namespace article_approvals
