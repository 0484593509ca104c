// Approval histories: the append-only log of approve, reject and comment acts on catalogue
// records, read as a filtered list or as the history of one record. The modules that act write
// their row through CreateHistory, inside their own transaction when they pass one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/approval_histories/records.h"
#include "platform/db/query.h"
#include "platform/resource/module.h"

namespace approval_histories {

class ApprovalHistoriesRepository {
 public:
  explicit ApprovalHistoriesRepository(db::Executor& ex) : table_(ex) {}

  // Ordered by created_at, then id: descending when `sort` is exactly "desc", whatever sortBy
  // says.
  std::vector<ApprovalHistories> GetAll(ApprovalHistoriesQueryRequest& query) const;
  ApprovalHistories FindOne(uint64_t id) const { return table_.FindOne(id); }
  void Create(ApprovalHistories& row) const { table_.Insert(row); }
  // Every row of one record, newest first.
  std::vector<ApprovalHistories> GetByModule(std::string_view module_type, int32_t module_id) const;

 private:
  db::Table<ApprovalHistories> table_;
};

class ApprovalHistoriesService {
 public:
  explicit ApprovalHistoriesService(db::Database& db) : db_(db), repo_(db) {}

  std::vector<ApprovalHistoriesResponse> All(ApprovalHistoriesQueryRequest& query) const;
  std::vector<ApprovalHistoriesResponse> GetByModule(std::string_view module_type,
                                                     int32_t module_id) const;

  // Stores one act on a record. With `ex` the row is written in the caller's transaction, so it
  // stands or falls with the status change it records.
  void CreateHistory(db::Executor& ex, std::string_view module_type, int32_t module_id,
                     std::optional<int32_t> status_id, std::string_view action,
                     std::optional<int32_t> approved_by, std::optional<std::string> message) const;
  void CreateHistory(std::string_view module_type, int32_t module_id,
                     std::optional<int32_t> status_id, std::string_view action,
                     std::optional<int32_t> approved_by, std::optional<std::string> message) const {
    CreateHistory(db_, module_type, module_id, status_id, action, approved_by, std::move(message));
  }

 private:
  db::Database& db_;
  ApprovalHistoriesRepository repo_;
};

class ApprovalHistoriesModule : public resource::Module {
 public:
  explicit ApprovalHistoriesModule(resource::Context& ctx) : service(ctx.db) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() {
    return {&db::SchemaOf<ApprovalHistories>()};
  }

  ApprovalHistoriesService service;
};

}  // namespace approval_histories
