// The article statistics: one author's own articles, active articles per level group, and the
// counters per day of a year. The author's summary counts the articles; the others read the
// rollups the articles' triggers keep (app/database/rollups.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "modules/articles/records.h"
#include "modules/users/users.h"
#include "platform/api/routes.h"
#include "platform/db/database.h"
#include "platform/resource/module.h"

namespace articles {

class StatisticsRepository {
 public:
  explicit StatisticsRepository(db::Database& db) : db_(db) {}

  ArticleSummaryStats Summary(int32_t user_id, records::Timestamp day_start, records::Timestamp week_start) const;
  std::vector<ArticlePerUserLevelStats> PerLevelGroup(int32_t user_level_id) const;
  std::vector<ArticlePerUserLevelStats> PerTopGroup() const;
  struct DayTotals {
    int month = 0, day = 0;
    int64_t view = 0, comment = 0, share = 0;
  };
  std::vector<DayTotals> Daily(int year, std::optional<int32_t> user_level_id) const;

 private:
  db::Database& db_;
};

class StatisticsService {
 public:
  StatisticsService(const StatisticsRepository& repo, const resource::Context& ctx) : repo_(repo), log_(ctx.log) {}

  ArticleSummaryStats SummaryStats(const api::Bearer& bearer) const;
  std::vector<ArticlePerUserLevelStats> PerUserLevelStats(const api::Bearer& bearer) const;
  std::vector<ArticleMonthlyStats> MonthlyStats(int64_t year, const api::Bearer& bearer) const;

 private:
  const StatisticsRepository& repo_;
  logging::Logger log_;
};

// The statistic routes of the articles' group.
void StatisticsRoutes(api::Group& g, const StatisticsService& service);

// Monday 00:00 UTC of the week `now` falls in, the weekday taken in UTC.
records::Timestamp WeekStart(records::Timestamp now);

}  // namespace articles
