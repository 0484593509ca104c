// Approval histories: one row per approve, reject or comment act on a catalogue record.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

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

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("module_type", module_type, db::Varchar);
    v("module_id", module_id, db::Int4);
    v("status_id", status_id, db::Int4);
    v("action", action, db::Varchar);
    v("approved_by", approved_by, db::Int4);
    v("message", message, db::Text);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

// Ids as the query carries them: absent unless the text is an unsigned decimal.
inline std::optional<int64_t> UintFilter(const std::string& raw) {
  if (raw.empty() || !std::isdigit(static_cast<unsigned char>(raw.front()))) return std::nullopt;
  return api::IntFilter(raw);
}

struct ApprovalHistoriesQueryRequest {
  std::optional<std::string> module_type;
  std::optional<int64_t> module_id;
  std::optional<int64_t> status_id;
  std::optional<std::string> action;
  std::optional<int64_t> approved_by;
  api::Pagination pagination;

  void Where(db::Query<ApprovalHistories>& q) const {
    if (module_type) q.Where("module_type = ?", *module_type);
    if (module_id) q.Where("module_id = ?", *module_id);
    if (status_id) q.Where("status_id = ?", *status_id);
    if (action) q.Where("action = ?", *action);
    if (approved_by) q.Where("approved_by = ?", *approved_by);
  }
};

struct ApprovalHistoriesQueryRequestContext {
  std::string module_type, module_id, status_id, action, approved_by;

  template <class V>
  void Fields(V& v) {
    v("module_type", module_type);
    v("module_id", module_id);
    v("status_id", status_id);
    v("action", action);
    v("approved_by", approved_by);
  }
  ApprovalHistoriesQueryRequest ToParamRequest() const {
    return {.module_type = api::TextFilter(module_type),
            .module_id = UintFilter(module_id),
            .status_id = api::IntFilter(status_id),
            .action = api::TextFilter(action),
            .approved_by = UintFilter(approved_by)};
  }
};

// Catalogue records reply with the column names.
struct ApprovalHistoriesResponse {
  int32_t id = 0;
  std::string module_type;
  int32_t module_id = 0;
  std::optional<int32_t> status_id;
  std::string action;
  std::optional<int32_t> approved_by;
  std::optional<std::string> message;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("module_type", module_type);
    v("module_id", module_id);
    v("status_id", status_id);
    v("action", action);
    v("approved_by", approved_by);
    v("message", message);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

inline ApprovalHistoriesResponse ApprovalHistoriesResponseMapper(const ApprovalHistories& row) {
  return {row.id,          row.module_type, row.module_id,  row.status_id, row.action,
          row.approved_by, row.message,     row.created_at, row.updated_at};
}

}  // namespace approval_histories
