// Feedbacks: table row, requests, replies and the monthly statistic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/records/timestamp.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"

namespace feedbacks {

struct Feedbacks {
  static constexpr std::string_view kTable = "feedbacks";
  int32_t id = 0;
  std::string message;
  std::string comment_from_name;
  std::string comment_from_email;
  int32_t status_id = 0;
  std::optional<records::Timestamp> approved_at;
  std::optional<std::string> reply_message;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("message", message, db::Varchar);
    v("comment_from_name", comment_from_name, db::Varchar);
    v("comment_from_email", comment_from_email, db::Varchar);
    v("status_id", status_id, db::Int4.Default("0"));
    v("approved_at", approved_at, db::TimestampNoTz);
    v("reply_message", reply_message, db::Varchar);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct FeedbacksCreateRequest {
  std::string message;
  std::string comment_from_name;
  std::string comment_from_email;

  template <class V>
  void Fields(V& v) {
    v("message", message, "required");
    v("commentFromName", comment_from_name, "required");
    v("commentFromEmail", comment_from_email, "required");
  }
  Feedbacks ToEntity() const {
    return {.message = message, .comment_from_name = comment_from_name,
            .comment_from_email = comment_from_email, .status_id = 0, .is_active = true};
  }
};

struct FeedbacksUpdateRequest {
  int32_t id = 0;
  std::string message;
  std::string comment_from_name;
  std::string comment_from_email;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("message", message, "required");
    v("commentFromName", comment_from_name, "required");
    v("commentFromEmail", comment_from_email, "required");
  }
  Feedbacks ToEntity() const {
    return {.id = id, .message = message, .comment_from_name = comment_from_name,
            .comment_from_email = comment_from_email};
  }
};

struct FeedbacksQueryRequest {
  std::optional<std::string> message;
  std::optional<std::string> comment_from_name;
  std::optional<std::string> comment_from_email;
  std::optional<int64_t> status_id;
  api::Pagination pagination;

  void Where(db::Query<Feedbacks>& q) const {
    if (message) q.WhereLike("message", *message);
    if (comment_from_name) q.WhereLike("comment_from_name", *comment_from_name);
    if (comment_from_email) q.WhereLike("comment_from_email", *comment_from_email);
    if (status_id) q.Where("status_id = ?", *status_id);
  }
};

struct FeedbacksQueryRequestContext {
  std::string message;
  std::string comment_from_name;
  std::string comment_from_email;
  std::string status_id;

  template <class V>
  void Fields(V& v) {
    v("message", message);
    v("commentFromName", comment_from_name);
    v("commentFromEmail", comment_from_email);
    v("statusId", status_id);
  }
  FeedbacksQueryRequest ToParamRequest() const {
    return {.message = api::TextFilter(message),
            .comment_from_name = api::TextFilter(comment_from_name),
            .comment_from_email = api::TextFilter(comment_from_email),
            .status_id = api::IntFilter(status_id)};
  }
};

struct FeedbacksResponse {
  int32_t id = 0;
  std::string message;
  std::string comment_from_name;
  std::string comment_from_email;
  int32_t status_id = 0;
  std::optional<records::Timestamp> approved_at;
  std::optional<std::string> reply_message;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("message", message);
    v("commentFromName", comment_from_name);
    v("commentFromEmail", comment_from_email);
    v("statusId", status_id);
    v("approvedAt", approved_at);
    v("replyMessage", reply_message);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline FeedbacksResponse FeedbacksResponseMapper(const Feedbacks& row) {
  return {row.id, row.message, row.comment_from_name, row.comment_from_email, row.status_id,
          row.approved_at, row.reply_message, row.is_active, row.created_at, row.updated_at};
}

// Feedbacks counted on one day.
struct DailyCount {
  int month = 0;
  int day = 0;
  int64_t total = 0;
};

// The year of the monthly statistic.
struct FeedbacksMonthlyStatsQuery {
  int64_t year = 0;
  template <class V>
  void Fields(V& v) {
    v("year", year, "required");
  }
};

// Feedbacks per day of one month: element i counts day i + 1.
struct FeedbacksMonthlyStats {
  int32_t year = 0;
  int32_t month = 0;
  std::vector<int64_t> suggestions;

  template <class V>
  void Fields(V& v) {
    v("year", year);
    v("month", month);
    v("suggestions", suggestions);
  }
};

}  // namespace feedbacks
