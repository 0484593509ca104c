// Feedbacks: visitor messages with filters, ordering, soft delete and a monthly statistic.
#pragma once

#include <vector>

#include "modules/feedbacks/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace feedbacks {

class FeedbacksRepository : public resource::Repository<Feedbacks> {
 public:
  explicit FeedbacksRepository(db::Database& db)
      : Repository(db, {.soft_delete = true, .update_columns = records::UpdatedColumns<Feedbacks>()}),
        db_(db) {}
  // Feedbacks counted per day of the year's months.
  std::vector<DailyCount> CountPerDay(int year) const;

 private:
  db::Database& db_;
};

class FeedbacksService
    : public resource::Crud<Feedbacks, FeedbacksResponse, &records::ReplyOf<FeedbacksResponse>,
                            resource::Created::kStoredRow, FeedbacksRepository> {
 public:
  using Crud::Crud;
  std::vector<FeedbacksMonthlyStats> MonthlyStats(int64_t year) const;
};

class FeedbacksModule : public resource::CrudModule<FeedbacksService, Feedbacks> {
 public:
  explicit FeedbacksModule(resource::Context& ctx) : CrudModule(ctx) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace feedbacks
