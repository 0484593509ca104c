// Activity logs: table row, requests, replies and the visit statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace activity_logs {

// Activity types, as seeded in activity_log_types.
inline constexpr int32_t kView = 2;

struct ActivityLogs {
  static constexpr std::string_view kTable = "activity_logs";
  int32_t id = 0;
  int32_t activity_type_id = 0;
  std::string url;
  std::optional<std::string> visitor_ip;
  std::optional<int32_t> article_id;
  std::optional<int32_t> user_id;
  records::Timestamp created_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("activity_type_id", activity_type_id, db::Int4);
    v("url", url, db::Varchar);
    v("visitor_ip", visitor_ip, db::Varchar);
    v("article_id", article_id, db::Int4);
    v("user_id", user_id, db::Int4);
    v("created_at", created_at, db::CreatedAt);
  }
};

// The types are the four seeded rows: 1 login, 2 view, 3 share, 4 comment.
inline constexpr const char* kActivityTypeRule = "required,oneof=1 2 3 4";
// No row has a negative id; 0 names no article and fails like a missing one.
inline constexpr const char* kIdRule = "omitempty,min=1";

struct ActivityLogsCreateRequest {
  int32_t activity_type_id = 0;
  std::string url;
  std::optional<int32_t> article_id;
  std::optional<int32_t> user_id;
  std::optional<std::string> visitor_ip;  // replaced by the address the request came from

  template <class V>
  void Fields(V& v) {
    v("activityTypeId", activity_type_id, kActivityTypeRule);
    v("url", url, "required");
    v("articleId", article_id, kIdRule);
    v("userId", user_id, kIdRule);
    v("visitorIp", visitor_ip);
  }
  ActivityLogs ToEntity() const {
    return {.activity_type_id = activity_type_id,
            .url = url,
            .visitor_ip = visitor_ip,
            .article_id = article_id,
            .user_id = user_id};
  }
};

struct ActivityLogsUpdateRequest {
  int32_t id = 0;
  int32_t activity_type_id = 0;
  std::string url;
  std::optional<int32_t> article_id;
  std::optional<int32_t> user_id;

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("activityTypeId", activity_type_id, kActivityTypeRule);
    v("url", url, "required");
    v("articleId", article_id, kIdRule);
    v("userId", user_id, kIdRule);
  }
  ActivityLogs ToEntity() const {
    return {.activity_type_id = activity_type_id,
            .url = url,
            .article_id = article_id,
            .user_id = user_id};
  }
};

struct ActivityLogsQueryRequest {
  std::optional<int64_t> activity_type_id;
  std::optional<std::string> url;
  std::optional<int64_t> article_id;
  std::optional<int64_t> user_id;
  api::Pagination pagination;

  void Where(db::Query<ActivityLogs>& q) const {
    if (activity_type_id) q.Where("activity_type_id = ?", *activity_type_id);
    if (url) q.WhereLike("url", *url);
    if (article_id) q.Where("article_id = ?", *article_id);
    if (user_id) q.Where("user_id = ?", *user_id);
  }
};

struct ActivityLogsQueryRequestContext {
  std::string activity_type_id, url, article_id, user_id;

  template <class V>
  void Fields(V& v) {
    v("activityTypeId", activity_type_id);
    v("url", url);
    v("articleId", article_id);
    v("userId", user_id);
  }
  ActivityLogsQueryRequest ToParamRequest() const {
    return {.activity_type_id = api::IntFilter(activity_type_id),
            .url = api::TextFilter(url),
            .article_id = api::IntFilter(article_id),
            .user_id = api::IntFilter(user_id)};
  }
};

struct ActivityLogsResponse {
  int32_t id = 0;
  int32_t activity_type_id = 0;
  std::string url;
  std::optional<int32_t> article_id;
  std::optional<int32_t> user_id;
  records::Timestamp created_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("activityTypeId", activity_type_id);
    v("url", url);
    v("articleId", article_id);
    v("userId", user_id);
    v("createdAt", created_at);
  }
};

inline ActivityLogsResponse ActivityLogsResponseMapper(const ActivityLogs& row) {
  return {row.id, row.activity_type_id, row.url, row.article_id, row.user_id, row.created_at};
}

struct ActivityStatsResponse {
  int64_t total_visitor_all_time = 0;
  int64_t total_visitor_today = 0;
  int64_t total_view_all_time = 0;

  template <class V>
  void Fields(V& v) {
    v("totalVisitorAllTime", total_visitor_all_time);
    v("totalVisitorToday", total_visitor_today);
    v("totalViewAllTime", total_view_all_time);
  }
};

}  // namespace activity_logs
