/*
 * Builds the monthly feedback statistic and registers the feedback routes. The database returns
 * counts only for days that have feedbacks, and the service lays them over a zero-filled calendar
 * of the year. Anyone may send a feedback, while reading, changing and deleting are for staff.
 */
#include "modules/feedbacks/feedbacks.h"

#include <chrono>

#include "platform/api/routes.h"

namespace feedbacks {

// The query has no is_active condition, so soft-deleted feedbacks are counted too. Row order is
// not fixed, so callers must place rows by month and day.
std::vector<DailyCount> FeedbacksRepository::CountPerDay(int year) const {
  const db::Result r = db_.Exec(
      "SELECT EXTRACT(MONTH FROM created_at) as month, EXTRACT(DAY FROM created_at) as day, "
      "count(id) as total_feedbacks FROM feedbacks WHERE EXTRACT(YEAR FROM created_at) = $1 "
      "GROUP BY month, day",
      db::MakeParams(year));
  std::vector<DailyCount> out;
  for (int i = 0; i < r.Rows(); ++i) {
    out.push_back({std::atoi(r.Get(i, 0)), std::atoi(r.Get(i, 1)), std::atoll(r.Get(i, 2))});
  }
  return out;
}

std::vector<FeedbacksMonthlyStats> FeedbacksService::MonthlyStats(int64_t year) const {
  // Checked on the 64-bit value, before the casts to int below could cut a huge number down to a
  // plausible year.
  if (year < 1900 || year > 2100) throw base::InvalidInput("invalid year");
  using namespace std::chrono;
  std::vector<FeedbacksMonthlyStats> months;
  for (unsigned m = 1; m <= 12; ++m) {
    // The calendar gives the month's length, leap years included: February has 29 entries for 2024
    // and 28 for 2023.
    const auto last = year_month_day_last{std::chrono::year{static_cast<int>(year)}, month_day_last{month{m}}};
    months.push_back({static_cast<int32_t>(year), static_cast<int32_t>(m),
                      std::vector<int64_t>(static_cast<unsigned>(last.day()), 0)});
  }
  for (const DailyCount& c : Repository().CountPerDay(static_cast<int>(year))) {
    // Month and day become indexes, so values outside the calendar are skipped. A row of month 3,
    // day 15 goes to months[2], element 14.
    if (c.month < 1 || c.month > 12) continue;
    auto& days = months[static_cast<size_t>(c.month - 1)].suggestions;
    if (c.day >= 1 && static_cast<size_t>(c.day) <= days.size()) days[static_cast<size_t>(c.day - 1)] = c.total;
  }
  return months;
}

void FeedbacksModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/feedbacks");
  g.Get("/", api::ListRoute<FeedbacksQueryRequestContext>(service,
                                                          "Feedbacks list successfully retrieved"))
      .Personal()
      .Staff();
  g.Get("/:id", api::ShowRoute(service, "Feedbacks successfully retrieved")).Personal().Staff();
  g.Post("/", api::CreateRoute<FeedbacksCreateRequest>(service, "Feedbacks successfully created")).Public();
  g.Put("/:id", api::UpdateRoute<FeedbacksUpdateRequest>(service, "Feedbacks successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "Feedbacks successfully deleted")).Staff();
  // The handler only reads the year; its range is checked in MonthlyStats, before the query runs.
  g.Get("/statistic/monthly", [this](http::Ctx& c) {
     const int64_t year = api::FromQuery<FeedbacksMonthlyStatsQuery>(c).year;
     api::Ok(c, "FeedbacksMonthlyStats of Feedbacks successfully retrieved",
             records::ToJsonArray(service.MonthlyStats(year)));
   })
      .Query<FeedbacksMonthlyStatsQuery>()
      .ReplyList<FeedbacksMonthlyStats>()
      .Summary("Feedbacks per day for each month of a year").Staff();
}

}  // namespace feedbacks
