// Approval histories: one row per approve, reject or comment act on a catalogue record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"
#include "platform/resource/filters.h"

namespace approval_histories {

struct ApprovalHistories {
  static constexpr std::string_view kTable = "approval_histories";
  int32_t id = 0;
  std::string module_type;  // "banners", "galleries", "products", "promotions", "sales_agents"
  int32_t module_id = 0;
  std::optional<int32_t> status_id;  // 2 approve, 3 reject, none for a comment
  std::string action;                // "approve", "reject" or "comment"
  std::optional<int32_t> approved_by;
  std::optional<std::string> message;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // Catalogue records reply, and are filtered, under their column names; the two ids filter only
  // when the query gives an unsigned decimal.
  static constexpr auto kFields = records::Declare(
      //             column         member                            key            type           rules  appears in
      records::Field("id",          &ApprovalHistories::id,          "id",          db::Serial,    "",    records::kReply),
      records::Field("module_type", &ApprovalHistories::module_type, "module_type", db::Varchar,   "",    records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("module_id",   &ApprovalHistories::module_id,   "module_id",   db::Int4,      "",    records::kReply)
          .FilteredBy(records::Match::kUnsigned),
      records::Field("status_id",   &ApprovalHistories::status_id,   "status_id",   db::Int4,      "",    records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("action",      &ApprovalHistories::action,      "action",      db::Varchar,   "",    records::kReply)
          .FilteredBy(records::Match::kEquals),
      records::Field("approved_by", &ApprovalHistories::approved_by, "approved_by", db::Int4,      "",    records::kReply)
          .FilteredBy(records::Match::kUnsigned),
      records::Field("message",     &ApprovalHistories::message,     "message",     db::Text,      "",    records::kReply),
      records::Field("created_at",  &ApprovalHistories::created_at,  "created_at",  db::CreatedAt, "",    records::kReply),
      records::Field("updated_at",  &ApprovalHistories::updated_at,  "updated_at",  db::UpdatedAt, "",    records::kReply));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

using ApprovalHistoriesQueryRequestContext = resource::Filters<ApprovalHistories>;
using ApprovalHistoriesQueryRequest = resource::FilterQuery<ApprovalHistories>;
struct ApprovalHistoriesResponse : records::Reply<ApprovalHistories> {};

}  // namespace approval_histories
