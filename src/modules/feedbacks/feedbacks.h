// Feedbacks: visitor messages with filters, ordering, soft delete and a monthly statistic.
#pragma once

#include <vector>

#include "modules/feedbacks/records.h"
#include "platform/db/query.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace feedbacks {

// Feedbacks counted per day of the year's months.
struct DailyCount {
  int month = 0;
  int day = 0;
  int64_t total = 0;
};

class FeedbacksRepository {
 public:
  explicit FeedbacksRepository(db::Database& db) : db_(db), table_(db) {}
  std::vector<Feedbacks> GetAll(FeedbacksQueryRequest& req);
  Feedbacks FindOne(uint64_t id) { return table_.FindOne(id); }
  void Create(Feedbacks& row) { table_.Insert(row); }
  void Update(uint64_t id, const Feedbacks& row) {
    table_.UpdateColumns(id, row, {"message", "comment_from_name", "comment_from_email"},
                         /*touch_updated_at=*/true);
  }
  void Delete(uint64_t id) { table_.SoftDelete(id); }
  std::vector<DailyCount> CountPerDay(int year);

 private:
  db::Database& db_;
  db::Table<Feedbacks> table_;
};

class FeedbacksService {
 public:
  FeedbacksService(FeedbacksRepository& repo, logging::Logger log) : repo_(repo), log_(log) {}
  std::vector<FeedbacksResponse> All(FeedbacksQueryRequest& req);
  FeedbacksResponse Show(uint64_t id);
  Feedbacks Save(const FeedbacksCreateRequest& request);
  void Update(uint64_t id, const FeedbacksUpdateRequest& request);
  void Delete(uint64_t id);
  std::vector<FeedbacksMonthlyStats> MonthlyStats(int64_t year);

 private:
  FeedbacksRepository& repo_;
  logging::Logger log_;
};

struct FeedbacksModule {
  FeedbacksModule(db::Database& db, logging::Logger log) : repository(db), service(repository, log) {}
  void RegisterRoutes(http::Router& app);

  FeedbacksRepository repository;
  FeedbacksService service;
};

}  // namespace feedbacks
