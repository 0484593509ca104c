// Activity logs: table row, requests, replies and the visit statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/resource/filters.h"

namespace activity_logs {

// Activity types, as seeded in activity_log_types.
inline constexpr int32_t kView = 2;

// The types are the four seeded rows: 1 login, 2 view, 3 share, 4 comment.
inline constexpr const char* kActivityTypeRule = "required,oneof=1 2 3 4";
// No row has a negative id; 0 names no article and fails like a missing one.
inline constexpr const char* kIdRule = "omitempty,min=1";

struct ActivityLogs {
  static constexpr std::string_view kTable = "activity_logs";
  int32_t id = 0;
  int32_t activity_type_id = 0;
  std::string url;
  std::optional<std::string> visitor_ip;
  std::optional<int32_t> article_id;
  std::optional<int32_t> user_id;
  records::Timestamp created_at{};

  static constexpr auto kFields = records::Declare(
      //             column              member                          key               type           rules               appears in
      records::Field("id",               &ActivityLogs::id,               "id",             db::Serial,    "required",         records::kUpdate | records::kReply),
      records::Field("activity_type_id", &ActivityLogs::activity_type_id, "activityTypeId", db::Int4,      kActivityTypeRule,  records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      records::Field("url",              &ActivityLogs::url,              "url",            db::Varchar,   "required,max=2048",records::kEverywhere)
          .FilteredBy(records::Match::kContains),
      // replaced by the address the request came from; never replied
      records::Field("visitor_ip",       &ActivityLogs::visitor_ip,       "visitorIp",      db::Varchar,   "",                 records::kCreate),
      records::Field("article_id",       &ActivityLogs::article_id,       "articleId",      db::Int4,      kIdRule,            records::kEverywhere)
          .FilteredBy(records::Match::kEquals),
      // the caller whose bearer token came, else none; a body's userId is not read
      records::Field("user_id",          &ActivityLogs::user_id,          "userId",         db::Int4,      kIdRule,            records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("created_at",       &ActivityLogs::created_at,       "createdAt",      db::CreatedAt, "",                 records::kReply));
  // The create request reads visitorIp last.
  static constexpr auto kCreateOrder = records::Keys("activityTypeId", "url", "articleId", "visitorIp");
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct ActivityLogsCreateRequest : records::Input<ActivityLogs, records::kCreate> {};
struct ActivityLogsUpdateRequest : records::Input<ActivityLogs, records::kUpdate> {};
using ActivityLogsQueryRequestContext = resource::Filters<ActivityLogs>;
struct ActivityLogsResponse : records::Reply<ActivityLogs> {};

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
