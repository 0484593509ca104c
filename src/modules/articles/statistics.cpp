/*
 * Answers the three statistic routes. A handler reads the query and the bearer, the service looks
 * up the caller and picks whose articles count, and the repository runs the SQL and turns the text
 * cells into numbers. The summary counts the articles table itself, while the other statistics
 * depend on rollup tables being up to date. Columns are read by position, so a changed SELECT list
 * must be matched in the code that reads it.
 */
#include "modules/articles/statistics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace articles {

// Cuts the time down to its day, then steps back to Monday. Wednesday 15 May 2024 has encoding 3,
// (3 + 6) % 7 = 2, so the result is Monday 13 May; Sunday 19 May has encoding 0, gives 6, and also
// ends at 13 May.
records::Timestamp WeekStart(records::Timestamp now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::weekday weekday{today};
  // c_encoding counts Sunday as 0. Adding 6 instead of subtracting 1 keeps the unsigned value from
  // wrapping on Sundays.
  const unsigned from_monday = (weekday.c_encoding() + 6) % 7;  // Monday 0 ... Sunday 6
  return today - std::chrono::days(from_monday);
}

// ---- repository ------------------------------------------------------------------------------

ArticleSummaryStats StatisticsRepository::Summary(int32_t user_id, records::Timestamp day_start,
                                                records::Timestamp week_start) const {
  // Without GROUP BY the query gives exactly one row, even for an author with no articles; SUM is
  // then NULL, which COALESCE turns into 0. A CASE without ELSE yields NULL, which COUNT skips, so
  // one pass gives the total and both periods. Inactive articles count too.
  const db::Result r = db_.Exec(
      "SELECT COUNT(*) AS total_all, COALESCE(SUM(view_count), 0) AS total_views, "
      "COALESCE(SUM(share_count), 0) AS total_shares, COALESCE(SUM(comment_count), 0) AS total_comments, "
      "COUNT(CASE WHEN created_at >= $2 THEN 1 END) AS total_today, "
      "COUNT(CASE WHEN created_at >= $3 THEN 1 END) AS total_this_week "
      "FROM articles WHERE created_by_id = $1",
      db::MakeParams(user_id, day_start, week_start));
  auto n = [&](int col) { return r.Get(0, col) ? std::strtoll(r.Get(0, col), nullptr, 10) : 0; };
  // The numbers are positions in the SELECT list, which starts with the total, while the struct
  // starts with today: hence column 4 first.
  return {.total_today = n(4), .total_this_week = n(5), .total_all = n(0), .total_views = n(1),
          .total_shares = n(2), .total_comments = n(3)};
}

namespace {

// Shared by both group queries, which therefore must select id, name and total in this order. The
// total is read without a null check: the queries keep only rows with t.articles > 0, so each
// group's sum has a value.
std::vector<ArticlePerUserLevelStats> LevelRows(const db::Result& r) {
  std::vector<ArticlePerUserLevelStats> out;
  for (int i = 0; i < r.Rows(); ++i) {
    out.push_back({r.Get(i, 0) ? std::atoi(r.Get(i, 0)) : 0, r.Get(i, 1) ? r.Get(i, 1) : "",
                   std::strtoll(r.Get(i, 2), nullptr, 10)});
  }
  return out;
}

}  // namespace

// The statistics read the rollups that the articles' triggers keep (see app/database/rollups.cpp):
// active articles per author, and counter sums per UTC day (all articles) and per author and
// day (active articles). Authors are joined to their level here, so the groups are those of now.

std::vector<ArticlePerUserLevelStats> StatisticsRepository::PerLevelGroup(int32_t user_level_id) const {
  // The group is the given level and the levels directly below it; deeper ones are left out.
  // Authors without a level drop out through the inner joins.
  return LevelRows(db_.Exec(
      "SELECT user_levels.id as user_level_id, user_levels.name as user_level_name, "
      "SUM(t.articles)::int8 as total_article FROM article_author_totals t "
      "JOIN users ON t.created_by_id = users.id "
      "JOIN user_levels ON users.user_level_id = user_levels.id "
      "WHERE t.articles > 0 AND (user_levels.id = $1 or user_levels.parent_level_id = $1) "
      "GROUP BY user_levels.id, user_levels.name ORDER BY total_article DESC",
      db::MakeParams(user_level_id)));
}

// Assigns each level to a group before summing. Level 1 stands for itself, and levels 2 and 3
// count under their direct parent, except level 2 names that match the pattern, which stand for
// themselves. That branch must come before the general level 2 branch, as CASE takes the first
// match. Other level numbers give NULL, which "level_2_id > 0" removes.
std::vector<ArticlePerUserLevelStats> StatisticsRepository::PerTopGroup() const {
  return LevelRows(db_.Exec(
      "WITH LevelHierarchy AS ("
      " SELECT ul.id,"
      "  CASE WHEN ul.level_number = 1 THEN ul.id"
      "       WHEN ul.level_number = 2 AND ul.name ILIKE '%kestra%' THEN ul.id"
      "       WHEN ul.level_number = 2 THEN ul.parent_level_id"
      "       WHEN ul.level_number = 3 THEN ul.parent_level_id END AS level_2_id,"
      "  CASE WHEN ul.level_number = 1 THEN ul.name"
      "       WHEN ul.level_number = 2 AND ul.name ILIKE '%kestra%' THEN ul.name"
      "       WHEN ul.level_number IN (2, 3) THEN parent.name END AS level_2_name"
      " FROM user_levels ul LEFT JOIN user_levels parent ON parent.id = ul.parent_level_id) "
      "SELECT lh.level_2_id AS user_level_id, UPPER(lh.level_2_name) AS user_level_name, "
      "SUM(t.articles)::int8 AS total_article FROM article_author_totals t "
      "JOIN users ON t.created_by_id = users.id "
      "JOIN LevelHierarchy lh ON users.user_level_id = lh.id "
      "WHERE t.articles > 0 AND lh.level_2_id > 0 "
      "GROUP BY lh.level_2_id, lh.level_2_name ORDER BY total_article DESC"));
}

// Gives one entry per day that has rollup rows, in no set order and with gaps, so the caller has
// to place entries by month and day.
std::vector<StatisticsRepository::DayTotals> StatisticsRepository::Daily(int year,
                                                                     std::optional<int32_t> user_level_id) const {
  // The year as a range of days, so the rollup's key serves it.
  char from[24], to[24];
  std::snprintf(from, sizeof from, "%04d-01-01", year);
  // The upper bound is excluded by the query: for 2024 the range runs from 2024-01-01 to before
  // 2025-01-01, so 31 December is in.
  std::snprintf(to, sizeof to, "%04d-01-01", year + 1);
  // The group decides the table: by author and day with a level, by day alone without. The
  // parameters shift with it, the dates being $2 and $3 in the first query and $1 and $2 in the
  // second.
  const db::Result r =
      user_level_id
          ? db_.Exec("SELECT EXTRACT(MONTH FROM d.day) as month, EXTRACT(DAY FROM d.day) as day, "
                     "SUM(d.views) as total_view, SUM(d.comments) as total_comment, SUM(d.shares) as total_share "
                     "FROM article_author_day_totals d JOIN users ON d.created_by_id = users.id "
                     "JOIN user_levels ON users.user_level_id = user_levels.id "
                     "WHERE d.day >= $2::date AND d.day < $3::date "
                     "AND (user_levels.id = $1 OR user_levels.parent_level_id = $1) GROUP BY d.day",
                     db::MakeParams(*user_level_id, std::string(from), std::string(to)))
          : db_.Exec("SELECT EXTRACT(MONTH FROM day) as month, EXTRACT(DAY FROM day) as day, SUM(views) as total_view, "
                     "SUM(comments) as total_comment, SUM(shares) as total_share FROM article_day_totals "
                     "WHERE day >= $1::date AND day < $2::date GROUP BY day",
                     db::MakeParams(std::string(from), std::string(to)));
  std::vector<DayTotals> out;
  auto n = [&](int i, int col) { return r.Get(i, col) ? std::strtoll(r.Get(i, col), nullptr, 10) : 0; };
  for (int i = 0; i < r.Rows(); ++i)
    out.push_back({static_cast<int>(n(i, 0)), static_cast<int>(n(i, 1)), n(i, 2), n(i, 3), n(i, 4)});
  return out;
}

// ---- service ---------------------------------------------------------------------------------

ArticleSummaryStats StatisticsService::SummaryStats(const api::Bearer& bearer) const {
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  // The summary is about one author, so without a known caller there is no id to count for.
  if (!caller) throw base::InvalidInput("Invalid token: the caller named by the Authorization header is unknown");
  // Read once, so that day and week start come from the same instant. Two reads around midnight
  // from Sunday to Monday could put the week's start after the day's.
  const records::Timestamp now = records::Now();
  return repo_.Summary(caller->id, std::chrono::floor<std::chrono::days>(now), WeekStart(now));
}

std::vector<ArticlePerUserLevelStats> StatisticsService::PerUserLevelStats(const api::Bearer& bearer) const {
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  // Callers below the top level see their own level and its direct children, not the overall
  // grouping.
  if (caller && caller->user_levels && caller->user_levels->level_number != 1)
    return repo_.PerLevelGroup(caller->user_level_id);
  return repo_.PerTopGroup();
}

std::vector<ArticleMonthlyStats> StatisticsService::MonthlyStats(int64_t year, const api::Bearer& bearer) const {
  // Both ends are allowed. The check also makes the later casts to int lossless.
  if (year < 1900 || year > 2100) throw base::InvalidInput("invalid year");
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  // Left empty it means all articles; Daily chooses its table by it.
  std::optional<int32_t> group;
  if (caller && caller->user_levels && caller->user_levels->level_number != 1) group = caller->user_level_id;
  using namespace std::chrono;
  std::vector<ArticleMonthlyStats> months;
  // All twelve months are filled with zeros first, so days without rollup rows are still in the
  // reply.
  for (unsigned m = 1; m <= 12; ++m) {
    // The calendar gives the length of the month, leap years included: 29 for February 2024, 28
    // for 2023.
    const auto days = static_cast<unsigned>(
        year_month_day_last{std::chrono::year{static_cast<int>(year)}, month_day_last{month{m}}}.day());
    months.push_back({static_cast<int32_t>(year), static_cast<int32_t>(m), std::vector<int64_t>(days, 0),
                      std::vector<int64_t>(days, 0), std::vector<int64_t>(days, 0)});
  }
  for (const auto& d : repo_.Daily(static_cast<int>(year), group)) {
    // A month of 0, which a NULL cell would give, must not reach the index below.
    if (d.month < 1 || d.month > 12) continue;
    ArticleMonthlyStats& m = months[static_cast<size_t>(d.month - 1)];
    if (d.day < 1 || static_cast<size_t>(d.day) > m.view.size()) continue;
    const auto at = static_cast<size_t>(d.day - 1);
    // Assigning is enough, since the query groups by day and each date comes once. 5 March goes to
    // months[2], index 4.
    m.view[at] = d.view;
    m.comment[at] = d.comment;
    m.share[at] = d.share;
  }
  return months;
}

// ---- routes ----------------------------------------------------------------------------------

void StatisticsRoutes(api::Group& g, const StatisticsService& service) {
  // The handlers keep a reference to the service, so it has to outlive the routes.
  g.Get("/statistic/summary", [&service](http::Ctx& c) {
     api::Ok(c, "Summary Stats of Articles successfully retrieved",
             records::ToJson(service.SummaryStats(api::BearerOf(c))));
   })
      .Reply<ArticleSummaryStats>()
      .Bearer()
      .Summary("The caller's own articles: today, this week, all, and their counters").Staff();
  g.Get("/statistic/user-levels", [&service](http::Ctx& c) {
     const ArticlePerUserLevelStatsQuery query = api::FromQuery<ArticlePerUserLevelStatsQuery>(c);
     logging::Default().Info().Str("startDate", query.start_date).Str("endDate", query.end_date).Msg("");
     api::Ok(c, "ArticlePerUserLevelStats of Articles successfully retrieved",
             records::ToJsonArray(service.PerUserLevelStats(api::BearerOf(c))));
   })
      .Query<ArticlePerUserLevelStatsQuery>()
      .ReplyList<ArticlePerUserLevelStats>()
      .Bearer()
      .Summary("Active articles per level group (below the top level: the caller's group)").Staff();
  g.Get("/statistic/monthly", [&service](http::Ctx& c) {
     const int64_t year = api::FromQuery<ArticleMonthlyStatsQuery>(c).year;
     api::Ok(c, "ArticleMonthlyStats of Articles successfully retrieved",
             records::ToJsonArray(service.MonthlyStats(year, api::BearerOf(c))));
   })
      .Query<ArticleMonthlyStatsQuery>()
      .ReplyList<ArticleMonthlyStats>()
      .Bearer()
      .Summary("Views, comments and shares per day of each month of a year").Staff();
}

}  // namespace articles
