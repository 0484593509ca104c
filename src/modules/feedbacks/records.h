// Feedbacks: table row, requests, replies and the monthly statistic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/timestamp.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/resource/filters.h"

namespace feedbacks {

// Defines the feedback row, its requests and reply, and the types of the monthly statistic. The
// row's kFields list decides which fields a visitor may send and which appear only in replies. The
// statistic takes a separate path: a year comes in as a query, DailyCount carries one counted day
// out of the database, and FeedbacksMonthlyStats holds a whole month for the reply.
struct Feedbacks {
  static constexpr std::string_view kTable = "feedbacks";
  int32_t id = 0;
  std::string message;
  std::string comment_from_name;
  std::string comment_from_email;
  // This field, approved_at and reply_message are marked for the reply only, so neither the create
  // nor the update body can set them.
  int32_t status_id = 0;
  std::optional<records::Timestamp> approved_at;
  std::optional<std::string> reply_message;
  // Starts false in memory; CreatedAs(true) in the field list is what makes a new feedback active.
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  static constexpr auto kFields = records::Declare(
      //             column                member                          key                 type                        rules       appears in
      records::Field("id",                 &Feedbacks::id,                 "id",               db::Serial,                 "required", records::kUpdate | records::kReply),
      records::Field("message",            &Feedbacks::message,            "message",          db::Varchar,                "required,max=5000", records::kEverywhere)
          .FilteredBy(records::Match::kContains),
      records::Field("comment_from_name",  &Feedbacks::comment_from_name,  "commentFromName",  db::Varchar,                "required,max=255", records::kEverywhere)
          .FilteredBy(records::Match::kContains),
      records::Field("comment_from_email", &Feedbacks::comment_from_email, "commentFromEmail", db::Varchar,                "required,max=254", records::kEverywhere)
          .FilteredBy(records::Match::kContains),
      records::Field("status_id",          &Feedbacks::status_id,          "statusId",         db::Int4.Default("0"),      "",         records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("approved_at",        &Feedbacks::approved_at,        "approvedAt",       db::TimestampNoTz,          "",         records::kReply),
      records::Field("reply_message",      &Feedbacks::reply_message,      "replyMessage",     db::Varchar,                "",         records::kReply),
      records::Field("is_active",          &Feedbacks::is_active,          "isActive",         db::Bool.Default("true"),   "",         records::kReply)
          .CreatedAs(true),  // a new feedback is active
      records::Field("created_at",         &Feedbacks::created_at,         "createdAt",        db::CreatedAt,              "",         records::kReply),
      records::Field("updated_at",         &Feedbacks::updated_at,         "updatedAt",        db::UpdatedAt,              "",         records::kReply));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

struct FeedbacksCreateRequest : records::Input<Feedbacks, records::kCreate> {};
// Takes the id, message, name and email. The three texts are all required, so a change to one
// means sending the others again.
struct FeedbacksUpdateRequest : records::Input<Feedbacks, records::kUpdate> {};
struct FeedbacksResponse : records::Reply<Feedbacks> {};
using FeedbacksQueryRequestContext = resource::Filters<Feedbacks>;

// Feedbacks counted on one day.
struct DailyCount {
  // Month and day both count from 1, as SQL's EXTRACT gives them, so subtract 1 before using
  // either as an index.
  int month = 0;
  int day = 0;
  int64_t total = 0;
};

// The year of the monthly statistic.
struct FeedbacksMonthlyStatsQuery {
  // Wider than the int the query uses, so that MonthlyStats can refuse an oversized year before
  // narrowing it.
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
  // MonthlyStats makes it as long as the month, with 0 for days without feedbacks, so 30 elements
  // for April. The values are feedback counts, whatever the key says.
  std::vector<int64_t> suggestions;

  template <class V>
  void Fields(V& v) {
    v("year", year);
    v("month", month);
    v("suggestions", suggestions);
  }
};

}  // namespace feedbacks
