// What keeps the routes fast on a large database: the statistics kept in rollups by triggers
// agree with the statistics' own aggregate queries after mixed writes, the statements the hot
// routes run are planned without a sequential scan of the big tables, the public's orders and
// deep pages are read from indexes, and the statements kept prepared per connection stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "modules/article_categories/records.h"
#include "modules/article_comments/records.h"
#include "modules/article_files/records.h"
#include "modules/articles/records.h"
#include "modules/custom_static_pages/records.h"
#include "platform/records/fields.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;

// The rows of a statement, each row its values joined by '|', sorted.
std::vector<std::string> Rows(db::Executor& ex, const std::string& sql) {
  // A null prints as "null", the same text S gives for a JSON null, so both sides of a comparison
  // agree. With a single column the row is the bare value, which lets callers take [0] as a count.
  const db::Result r = ex.ExecOnce(sql);
  std::vector<std::string> out;
  for (int i = 0; i < r.Rows(); ++i) {
    std::string row;
    for (int c = 0; c < r.Columns(); ++c) row += std::string(c ? "|" : "") + (r.Get(i, c) ? r.Get(i, c) : "null");
    out.push_back(row);
  }
  // The order is textual ("10|" before "2|"), which is enough because both sides of a comparison
  // are sorted the same way.
  std::sort(out.begin(), out.end());
  return out;
}

// Strings lose their JSON quotes and numbers become their digits, to match the text Rows gets from
// the database.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// ---- rollups against the statistics' defining queries

// The per-level statistic as its definition states it, over the articles themselves.
constexpr const char* kPerTopGroup =
    "WITH LevelHierarchy AS (SELECT ul.id,"
    " CASE WHEN ul.level_number = 1 THEN ul.id WHEN ul.level_number = 2 AND ul.name ILIKE '%kestra%' THEN ul.id"
    "      WHEN ul.level_number = 2 THEN ul.parent_level_id WHEN ul.level_number = 3 THEN ul.parent_level_id END"
    "   AS level_2_id,"
    " CASE WHEN ul.level_number = 1 THEN ul.name WHEN ul.level_number = 2 AND ul.name ILIKE '%kestra%' THEN ul.name"
    "      WHEN ul.level_number IN (2, 3) THEN parent.name END AS level_2_name"
    " FROM user_levels ul LEFT JOIN user_levels parent ON parent.id = ul.parent_level_id) "
    "SELECT lh.level_2_id, UPPER(lh.level_2_name), COUNT(articles.id) FROM articles "
    "JOIN users ON articles.created_by_id = users.id JOIN LevelHierarchy lh ON users.user_level_id = lh.id "
    "WHERE articles.is_active = true AND lh.level_2_id > 0 GROUP BY lh.level_2_id, lh.level_2_name";
// Counts the active articles of a level and its direct children: for level 2 here Region and
// Branch, for level 4 Kestra East alone. Although the joins are LEFT, the condition on user_levels
// drops articles whose creator has no level.
std::string PerLevelGroup(int level) {
  const std::string l = std::to_string(level);
  return "SELECT user_levels.id, user_levels.name, COUNT(articles.id) FROM articles "
         "LEFT JOIN users ON articles.created_by_id = users.id "
         "LEFT JOIN user_levels ON users.user_level_id = user_levels.id WHERE articles.is_active = true AND "
         "(user_levels.id = " + l + " or user_levels.parent_level_id = " + l + ") GROUP BY user_levels.id, user_levels.name";
}
// Non-zero days of the monthly statistic: "month|day|view|comment|share".
std::string Monthly(int year, std::optional<int> level) {
  // Days whose three sums are 0 are cut here and in MonthlyReply alike, so the two sides hold the
  // same set of days.
  const std::string y = std::to_string(year);
  // Without a level there is no is_active condition, so soft-deleted articles still count; the
  // per-level query below leaves them out. Keep that difference, as the replies are compared with
  // both.
  if (!level) {
    return "SELECT * FROM (SELECT EXTRACT(MONTH FROM created_at)::int AS m, EXTRACT(DAY FROM created_at)::int AS d, "
           "COALESCE(SUM(view_count), 0) v, COALESCE(SUM(comment_count), 0) c, COALESCE(SUM(share_count), 0) s "
           "FROM articles WHERE EXTRACT(YEAR FROM created_at) = " + y + " GROUP BY m, d) x WHERE v + c + s > 0";
  }
  const std::string l = std::to_string(*level);
  return "SELECT * FROM (SELECT EXTRACT(MONTH FROM articles.created_at)::int AS m, "
         "EXTRACT(DAY FROM articles.created_at)::int AS d, COALESCE(SUM(articles.view_count), 0) v, "
         "COALESCE(SUM(articles.comment_count), 0) c, COALESCE(SUM(articles.share_count), 0) s FROM articles "
         "LEFT JOIN users ON articles.created_by_id = users.id "
         "LEFT JOIN user_levels ON users.user_level_id = user_levels.id "
         "WHERE articles.is_active = true AND EXTRACT(YEAR FROM articles.created_at) = " + y +
         " AND (user_levels.id = " + l + " OR user_levels.parent_level_id = " + l + ") GROUP BY m, d) x "
         "WHERE v + c + s > 0";
}

// One app and one database serve the suite, with four user levels and a writer in each. The test
// writes in rounds and calls ExpectStatisticsAgree after each, which sets the HTTP replies beside
// the aggregate queries above. LevelReply and MonthlyReply turn JSON into the same text rows as
// Rows, so the two sides compare as plain vectors.
class RollupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    // The levels take ids 1 to 4 in this order, which the parent ids in the statement rely on. By
    // kPerTopGroup, Head Office and Region count under 1, Branch under its parent 2, and Kestra
    // East under itself because of its name. Three active articles per writer thus give 6, 3 and
    // 3.
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, parent_level_id, is_approval_active, "
                 "is_active) VALUES ('Head Office', 'head', 1, NULL, false, true), "
                 "('Region', 'region', 2, 1, false, true), ('Branch', 'branch', 3, 2, false, true), "
                 "('Kestra East', 'kestra', 2, 1, false, true)");
    // staff_[n - 1] is the writer of level n. The levels have to exist first, as the accounts name
    // them by id.
    for (int level : {1, 2, 3, 4})
      staff_.push_back(support::CreateAccount(*app_, level, 1, "Writer " + std::to_string(level)));
  }
  static void TearDownTestSuite() {
    staff_.clear();
    delete app_;
    delete cfg_;
  }

  // The reply's rows as "id|name|total", sorted.
  static std::vector<std::string> LevelReply(const Headers& as) {
    // With empty headers the request has no caller, which this route accepts.
    auto r = app_->Get("/articles/statistic/user-levels", as);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value body = r.Json();
    std::vector<std::string> out;
    for (const auto& row : body.at("data").as_array())
      out.push_back(S(row.at("userLevelId")) + "|" + S(row.at("userLevelName")) + "|" + S(row.at("totalArticle")));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The reply's non-zero days as "month|day|view|comment|share", sorted as text.
  static std::vector<std::string> MonthlyReply(int year, const Headers& as) {
    auto r = app_->Get("/articles/statistic/monthly?year=" + std::to_string(year), as);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value body = r.Json();
    std::vector<std::string> out;
    for (const auto& month : body.at("data").as_array()) {
      // Index d stands for day d + 1. comment and share are read up to the size of view with
      // unchecked indexing, so the three arrays have to be equally long.
      const auto& view = month.at("view").as_array();
      for (size_t d = 0; d < view.size(); ++d) {
        const auto v = view[d].as_int64(), c = month.at("comment").as_array()[d].as_int64(),
                   s = month.at("share").as_array()[d].as_int64();
        if (v + c + s == 0) continue;
        out.push_back(S(month.at("month")) + "|" + std::to_string(d + 1) + "|" + std::to_string(v) + "|" +
                      std::to_string(c) + "|" + std::to_string(s));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Compares the routes' answers with queries run directly on the app's database. Nothing may
  // write meanwhile, since a reply and its query are read at different moments. A failed ASSERT
  // ends this round of checks but not the test, and `when` tells the rounds apart.
  static void ExpectStatisticsAgree(const std::string& when) {
    SCOPED_TRACE(when);
    db::Database& db = app_->App().Database();
    auto stats = app_->Get("/activity-logs/statistics");
    ASSERT_EQ(stats.status, 200) << stats.body;
    const json::value body = stats.Json();
    // Visitors are distinct addresses, so deleting a log changes this total only when it was the
    // last one of its address.
    EXPECT_EQ(S(body.at("data").at("totalVisitorAllTime")),
              Rows(db, "SELECT count(DISTINCT visitor_ip) FROM activity_logs")[0]);
    EXPECT_EQ(S(body.at("data").at("totalViewAllTime")),
              Rows(db, "SELECT count(*) FROM activity_logs WHERE activity_type_id = 2")[0]);
    EXPECT_EQ(LevelReply(staff_[0].Bearer()), Rows(db, kPerTopGroup));
    // Without a caller the reply is the same as for the level 1 account.
    EXPECT_EQ(LevelReply({}), Rows(db, kPerTopGroup));
    // Level 2 has a child level and level 4 has none, so both shapes of the group are covered.
    for (int level : {2, 4}) {
      EXPECT_EQ(LevelReply(staff_[level - 1].Bearer()), Rows(db, PerLevelGroup(level))) << "level " << level;
    }
    for (int year : {2023, 2024}) {
      // The level 1 account gets the articles of all levels, soft-deleted ones included; the level
      // 2 account gets the active ones of its own group.
      EXPECT_EQ(MonthlyReply(year, staff_[0].Bearer()), Rows(db, Monthly(year, std::nullopt))) << year;
      EXPECT_EQ(MonthlyReply(year, staff_[1].Bearer()), Rows(db, Monthly(year, 2))) << year;
    }
    // The article list's count, read from the totals when only the published flag filters it
    // (the public's published-only list is checked where the access rules are on).
    const std::vector<std::tuple<std::string, Headers, std::string>> lists = {
        {"/articles", staff_[0].Bearer(), "SELECT count(*) FROM articles WHERE is_active = true"},
        {"/articles?isPublish=true", staff_[0].Bearer(),
         "SELECT count(*) FROM articles WHERE is_active = true AND is_publish = true"},
        {"/articles?isPublish=false", staff_[0].Bearer(),
         "SELECT count(*) FROM articles WHERE is_active = true AND is_publish = false"},
        // One exact filter, with and without the published flag.
        {"/articles?typeId=1", staff_[0].Bearer(), "SELECT count(*) FROM articles WHERE is_active AND type_id = 1"},
        {"/articles?statusId=2&isPublish=true", staff_[0].Bearer(),
         "SELECT count(*) FROM articles WHERE is_active AND status_id = 2 AND is_publish"},
        {"/articles?statusId=1", staff_[0].Bearer(), "SELECT count(*) FROM articles WHERE is_active AND status_id = 1"},
        {"/articles?createdById=" + std::to_string(staff_[3].id), staff_[0].Bearer(),
         "SELECT count(*) FROM articles WHERE is_active AND created_by_id = " + std::to_string(staff_[3].id)},
        {"/articles?isBanner=false", staff_[0].Bearer(), "SELECT count(*) FROM articles WHERE is_active AND NOT is_banner"},
        {"/articles?isDraft=true", staff_[0].Bearer(), "SELECT count(*) FROM articles WHERE is_active AND is_draft"},
        {"/articles?categoryId=1", staff_[0].Bearer(),
         "SELECT count(*) FROM articles a JOIN article_category_details acd ON acd.article_id = a.id "
         "WHERE a.is_active AND acd.category_id = 1"},
        {"/articles?categoryId=2&isPublish=false", staff_[0].Bearer(),
         "SELECT count(*) FROM articles a JOIN article_category_details acd ON acd.article_id = a.id "
         "WHERE a.is_active AND acd.category_id = 2 AND a.is_publish = false"},
        // Two filters: counted over the table, as before.
        {"/articles?typeId=1&statusId=2", staff_[0].Bearer(),
         "SELECT count(*) FROM articles WHERE is_active AND type_id = 1 AND status_id = 2"},
    };
    // The check is on meta's count, not on the rows returned, which the page limit cuts short.
    for (const auto& [path, as, sql] : lists) {
      auto r = app_->Get(path, as);
      ASSERT_EQ(r.status, 200) << r.body;
      const json::value reply = r.Json();
      const json::value* count = reply.at("meta").as_object().if_contains("count");  // left out when 0
      EXPECT_EQ(count ? S(*count) : "0", Rows(db, sql)[0]) << path;
    }
  }

  // An article by `author`, who is its caller.
  static int CreateArticle(const support::Account& author, const std::string& created_at) {
    // The shared slug "t" shows that slugs need not be unique. createdAt decides the day under
    // which the monthly statistic counts the article.
    json::object body{{"title", "t"},           {"slug", "t"},
                      {"description", "d"},     {"htmlDescription", "<p>x</p>"},
                      {"categoryIds", "1"},     {"typeId", 1},
                      {"tags", "news"},         {"isPublish", true},
                      {"createdAt", created_at}};
    auto r = app_->Post("/articles", body, author.Bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    // 0 marks a failed creation; the test looks for zeros before it goes on.
    return r.status == 200 ? static_cast<int>(r.Json().at("data").at("id").as_int64()) : 0;
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static std::vector<support::Account> staff_;
};
config::Config* RollupsTest::cfg_ = nullptr;
support::TestApp* RollupsTest::app_ = nullptr;
std::vector<support::Account> RollupsTest::staff_;

TEST_F(RollupsTest, StatisticsAgreeWithTheirQueriesAfterMixedWrites) {
  // Has to come before the articles: this row becomes category 1, which CreateArticle links to.
  support::Sql(*cfg_, "INSERT INTO article_categories (title, description, slug, status_id) VALUES ('Cars', 'c', 'cars', 1)");
  // Articles of every level, on days of two years (29 February and New Year's Eve included).
  const char* days[] = {"2024-02-29 10:00:00", "2024-12-31 23:59:59", "2023-01-01 00:00:00", "2024-07-04 12:00:00"};
  std::vector<int> ids;
  // Author and day both follow i % 4, so an index tells an article's origin: 0, 4 and 8 are level
  // 1 on 29 February 2024; 1, 5 and 9 level 2 on 31 December 2024; 2, 6 and 10 level 3 on 1
  // January 2023; 3, 7 and 11 level 4 on 4 July 2024.
  for (int i = 0; i < 12; ++i) ids.push_back(CreateArticle(staff_[i % 4], days[i % 4]));
  // Later steps put these ids into URLs and SQL, where a 0 would match no row and quietly change
  // nothing.
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 0), 0);
  ExpectStatisticsAgree("after creation");

  // Views, shares and comments from several addresses at once: one long forwarded list among
  // them, and a log without an article.
  const std::string long_address = std::string(3000, '9');
  const std::vector<std::string> addresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3", long_address, "10.0.0.1, 10.0.0.9"};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop goes on changing it; what is captured by reference
    // lives past the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        json::object body{{"activityTypeId", 1 + (w + i) % 4}, {"url", "/news"}};
        // i of 3 and 10 send no article, 8 of the 60 logs. The index wraps at 12 and the writers'
        // ranges overlap, so several threads can raise the counters of one article at once: writer
        // 0 reaches article 5 at i = 5, writer 1 at i = 0.
        if (i % 7 != 3) body["articleId"] = ids[static_cast<size_t>((w * 5 + i) % ids.size())];
        app_->Post("/activity-logs", body, {{"X-Forwarded-For", addresses[static_cast<size_t>(i + w) % addresses.size()]}});
      }
    });
  }
  for (auto& t : writers) t.join();
  ExpectStatisticsAgree("after concurrent activity");

  // Deletes and changes: every log of one address (it stops counting), a log turned into a view,
  // a soft delete, an article moved to another day and another author, a hard delete, and a
  // user moved to another level.
  db::Database& db = app_->App().Database();
  // Once its last log is gone, the address has to leave the distinct visitor total. The logs go
  // one by one through the API, and a check further down confirms that none is left.
  for (const std::string& id : Rows(db, "SELECT id FROM activity_logs WHERE visitor_ip = '10.0.0.2'")) {
    EXPECT_EQ(app_->Delete("/activity-logs/" + id).status, 200);
  }
  // The first log of type 3 becomes type 2, so the view total has to follow an update as well as
  // inserts. If there were no such log, Rows would give "null" and stoi would throw.
  const std::string share = Rows(db, "SELECT min(id) FROM activity_logs WHERE activity_type_id = 3")[0];
  EXPECT_EQ(app_->Put("/activity-logs/" + share, json::object{{"id", std::stoi(share)}, {"activityTypeId", 2},
                                                               {"url", "/news"}}).status, 200);
  // Article 1 leaves the level counts and the level 2 monthly rows, yet stays in the monthly
  // statistic of level 1, which includes soft-deleted articles.
  EXPECT_EQ(app_->Delete("/articles/" + std::to_string(ids[1])).status, 200);
  // The new createdAt takes article 2 from 1 January 2023 to 1 March 2024, so its counts have to
  // leave one year and enter the other.
  json::object moved{{"title", "t"},       {"slug", "t"},
                     {"description", "d"}, {"htmlDescription", "<p>x</p>"},
                     {"categoryIds", "1"}, {"typeId", 1},
                     {"tags", "news"},     {"createdAt", "2024-03-01 08:00:00"}};
  EXPECT_EQ(app_->Put("/articles/" + std::to_string(ids[2]), moved).status, 200);
  // With the new creator the article goes from Region's total to that of Kestra East.
  support::Sql(*cfg_,
               "UPDATE articles SET created_by_id = " + std::to_string(staff_[3].id) +
                   " WHERE id = " + std::to_string(ids[2]));  // the API keeps an article's creator
  // Unlike the soft delete above, this removes the row, so the monthly statistic of level 1 loses
  // it too.
  support::Sql(*cfg_, "DELETE FROM articles WHERE id = " + std::to_string(ids[3]));
  support::Sql(*cfg_, "UPDATE articles SET is_publish = false WHERE id = " + std::to_string(ids[4]));
  // NULL is neither true nor false: the article drops out of both isPublish lists but stays in the
  // plain one.
  support::Sql(*cfg_, "UPDATE articles SET is_publish = NULL WHERE id = " + std::to_string(ids[5]));
  // Category links come and go, and articles change their flags.
  support::Sql(*cfg_, "INSERT INTO article_categories (title, description, slug, status_id) VALUES ('Vans', 'v', 'vans', 1)");
  // Article 4 was unpublished above, so it gives the list for categoryId=2&isPublish=false a row.
  // An article linked to two categories counts under both.
  support::Sql(*cfg_, "INSERT INTO article_category_details (article_id, category_id) VALUES (" + std::to_string(ids[6]) +
                          ", 2), (" + std::to_string(ids[7]) + ", 2), (" + std::to_string(ids[4]) + ", 2)");
  // Article 8 is left without a category, while 9 trades category 1 for 2 in the next statement.
  support::Sql(*cfg_, "DELETE FROM article_category_details WHERE article_id = " + std::to_string(ids[8]));
  support::Sql(*cfg_, "UPDATE article_category_details SET category_id = 2 WHERE article_id = " + std::to_string(ids[9]));
  // One UPDATE changes three filtered columns, so several totals have to move together: the
  // article leaves typeId=1 and now belongs to statusId=1 and isDraft=true.
  support::Sql(*cfg_, "UPDATE articles SET status_id = 1, type_id = 2, is_draft = true WHERE id = " + std::to_string(ids[10]));
  // Article 7 was linked to category 2 just above, so switching it off has to lower the counts of
  // both its categories.
  support::Sql(*cfg_, "UPDATE articles SET is_active = false WHERE id = " + std::to_string(ids[7]));
  // No article row changes, yet this writer's articles 6 and 10 pass from Region to Head Office in
  // the top-level statistic. Region has no articles left there, so its row has to vanish rather
  // than show 0.
  support::Sql(*cfg_, "UPDATE users SET user_level_id = 2 WHERE id = " + std::to_string(staff_[2].id));
  ASSERT_EQ(Rows(db, "SELECT count(*) FROM activity_logs WHERE visitor_ip = '10.0.0.2'")[0], "0");
  ExpectStatisticsAgree("after deletes and moves");

  // Emptied tables empty their rollups.
  support::Sql(*cfg_, "TRUNCATE activity_logs, articles");
  // TRUNCATE fires no row-level triggers in PostgreSQL, so rollups kept by those alone would hold
  // their old totals. The category links stay in their table, but the category counts still have
  // to be 0 because the articles they join are gone.
  ExpectStatisticsAgree("after truncation");
}

// ---- plans of the hot statements

// The SELECT statements logged (the statement log on) among `lines`.
std::set<std::string> LoggedSelects(const std::vector<std::string>& lines) {
  // A set, because a statement run with other parameter values has the same text and needs
  // planning once.
  std::set<std::string> statements;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    // Lines that are not JSON objects with a "sql" member are other log output. Passing ec makes a
    // bad line skip instead of throw.
    const json::value v = json::parse(line, ec);
    if (ec || !v.is_object() || !v.as_object().contains("sql")) continue;
    const std::string sql(v.at("sql").as_string());
    if (sql.starts_with("SELECT") || sql.starts_with("WITH")) statements.insert(sql);
  }
  return statements;
}

// Each statement's plan, planned as a generic plan with sequential scans priced out.
std::map<std::string, std::string> GenericPlans(const config::Config& cfg,
                                                const std::set<std::string>& statements) {
  std::map<std::string, std::string> plans;
  db::Database db(cfg, logging::Default(), 1);
  db.Connect();
  // SET LOCAL ends with the transaction, and a prepared name exists only on its own connection, so
  // all steps run on this one executor.
  db.Transaction([&](db::Executor& ex) {
    // This makes a sequential scan very costly without forbidding it. On tables of a few hundred
    // rows the planner would often prefer one anyway; if one still shows up now, the planner found
    // no index path for that table.
    ex.ExecOnce("SET LOCAL enable_seqscan = off");
    // A generic plan does not depend on argument values. Otherwise the NULLs passed below could be
    // planned as constants and their conditions folded away, hiding the plan that real values get.
    ex.ExecOnce("SET LOCAL plan_cache_mode = force_generic_plan");
    int n = 0;
    for (const std::string& sql : statements) {
      int params = 0;
      // Looks for the highest $n rather than counting the signs, since a parameter may occur
      // twice: $2, $1 and $2 make two parameters.
      for (size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at + 1))
        params = std::max(params, std::atoi(sql.c_str() + at + 1));
      const std::string name = "hot" + std::to_string(++n);
      ex.ExecOnce("PREPARE " + name + " AS " + sql);
      std::string args;
      for (int i = 0; i < params; ++i) args += i ? ", NULL" : "NULL";
      // Rows sorts the plan's lines, so this text serves to look for fragments; the nesting of the
      // plan tree cannot be read from it.
      std::string& plan = plans[sql];
      for (const std::string& row :
           Rows(ex, "EXPLAIN EXECUTE " + name + (params ? "(" + args + ")" : "")))
        plan += row + "\n";
    }
  });
  return plans;
}

// Each test builds its own config, database and app, then calls Seed. From there both work alike:
// request the routes while the statement log is captured, pull the SQL out with LoggedSelects,
// plan it again with GenericPlans and search the plan text.
class HotPathsTest : public ::testing::Test {
 protected:
  static void Seed(const config::Config& cfg) {
    // Ids follow insertion order on the reset tables, so the links by number hold. g % 5 <> 0
    // publishes 160 of the 200 articles; category 1 gets the unpublished ones, while category 2,
    // which the requests ask for, gets 40 published ones. VACUUM needs its own call after this,
    // because PostgreSQL refuses it inside a transaction block and several statements sent as one
    // string run as one.
    support::Sql(
        cfg,
        "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES ('Head', "
        "'head', 1, true);"
        "INSERT INTO users (username, email, fullname, user_level_id, user_role_id, status_id, "
        "is_active) "
        "SELECT 'u' || g, 'u' || g || '@example.com', 'User ' || g, 1, 1, 1, true FROM "
        "generate_series(1, 50) g;"
        "INSERT INTO article_categories (title, description, slug, status_id) "
        "SELECT 'Cat ' || g, 'c', 'cat-' || g, 1 FROM generate_series(1, 5) g;"
        "INSERT INTO articles (title, slug, description, html_description, category_id, type_id, "
        "tags, "
        "created_by_id, status_id, is_publish, is_active, old_id, thumbnail_name) "
        "SELECT 'Mobil ' || g, 's' || g, 'd' || g, 'h', 0, g % 3, 'sedan,suv', 1 + g % 50, 2, g % "
        "5 <> 0, true, "
        "g, 't' || g || '.png' FROM generate_series(1, 200) g;"
        "INSERT INTO article_category_details (article_id, category_id, is_active) "
        "SELECT g, 1 + g % 5, true FROM generate_series(1, 200) g;"
        "INSERT INTO article_files (article_id, file_name, created_by_id, status_id, is_publish, "
        "is_active) "
        "SELECT g, 'f' || g || '.png', 0, 0, g % 5 <> 0, true FROM generate_series(1, 200) g;"
        "INSERT INTO article_comments (message, article_id, comment_from, is_public, is_active) "
        "SELECT 'halo ' || g, 1 + g % 200, 1, g % 2 = 0, true FROM generate_series(1, 200) g;"
        "INSERT INTO activity_logs (activity_type_id, url, visitor_ip, article_id, user_id) "
        "SELECT 1 + g % 4, '/n', '10.0.0.' || g % 50, 1 + g % 200, 1 FROM generate_series(1, 500) "
        "g;"
        "INSERT INTO banners (title, description) SELECT 'b' || g, 'b' FROM generate_series(1, 20) "
        "g;"
        "INSERT INTO custom_static_pages (title, slug, html_body, is_active) "
        "SELECT 'p' || g, 'p' || g, 'x', true FROM generate_series(1, 20) g");
    // As autovacuum leaves a table: its visibility map set, so index-only scans read no rows.
    support::Sql(cfg,
                 "VACUUM ANALYZE articles, article_categories, article_comments, article_files, "
                 "custom_static_pages");
    // Gives the planner statistics on the tables not named above too, such as users and
    // activity_logs.
    support::Sql(cfg, "ANALYZE");
  }
};

// Every SELECT the routes ran (logged with the statement log on), planned as a generic plan with
// sequential scans priced out: none may still read one of the big tables whole.
TEST_F(HotPathsTest, HotStatementsAreServedByIndexes) {
  config::Config cfg = support::TestConfig();
  cfg.db_postgres.log_mode = "INFO";
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  Seed(cfg);
  logging::SetMinimumLevel(logging::Level::kInfo);  // the statement log is at info
  // Capturing starts after the app's start and the seeding, so the set below holds what the
  // requests ran.
  support::LogCapture logs;
  // Filters, orders and page depths vary because each can lead to another statement, and only
  // statements that ran here are planned below. A new route or filter is covered once it is added
  // to this list.
  for (const char* path : {"/articles",
                           "/articles?limit=50",
                           "/articles/5",
                           "/articles/old-id/5",
                           "/articles?isPublish=true",
                           "/articles?typeId=1",
                           "/articles?statusId=2",
                           "/articles?createdById=3",
                           "/articles?categoryId=2",
                           "/articles?category=cat-2",
                           "/articles?title=mobil",
                           "/articles?tags=sedan",
                           "/articles?description=d1",
                           "/articles?sortBy=created_at&sort=desc",
                           "/articles?page=7",
                           "/articles?categoryId=2&page=3",
                           "/article-comments?articleId=5",
                           "/article-comments",
                           "/article-comments?message=halo",
                           "/article-files?articleId=5",
                           "/article-files",
                           "/article-files/5",
                           "/users",
                           "/users?fullname=user",
                           "/activity-logs?articleId=5",
                           "/activity-logs/statistics",
                           "/articles/statistic/user-levels",
                           "/articles/statistic/monthly?year=2024",
                           "/banners",
                           "/banners?page=2",
                           "/article-categories/slug/cat-2"}) {
    const auto r = app.Get(path);
    EXPECT_LT(r.status, 500) << path << " " << r.body;
  }
  const std::set<std::string> statements = LoggedSelects(logs.Lines());
  // Keeps the test from passing on nothing: with a silent statement log the loop below would have
  // no plans to look at.
  ASSERT_GT(statements.size(), 20u);

  // Small tables such as user_levels are not listed and may be scanned whole.
  const char* big[] = {"articles", "article_category_details", "article_files", "article_comments",
                       "activity_logs", "audit_trails", "users", "banners"};
  for (const auto& [sql, plan] : GenericPlans(cfg, statements)) {
    for (const char* table : big) {
      // The trailing space ends the table's name, so a longer name that begins the same way does
      // not match. A parallel sequential scan contains the same text and is caught as well.
      EXPECT_EQ(plan.find("Seq Scan on " + std::string(table) + " "), std::string::npos)
          << sql << "\n"
          << plan;
    }
  }
}

// The public orders each list by the keys its row declares for the public, and those alone: each
// such order, either way and on a deep page, is read in order from an index (no sort of the
// table's rows), and past the first page the page's ids come from an index-only scan.
TEST_F(HotPathsTest, ThePublicsOrdersAndDeepPagesAreServedByIndexes) {
  config::Config cfg = support::TestConfig();
  cfg.db_postgres.log_mode = "INFO";
  // With the access rules on and requests that name no caller, the statements planned here are the
  // public's.
  cfg.auth.enforce = true;
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  Seed(cfg);
  // The keys come from the row declarations, so a key newly opened to the public is tested without
  // a change here.
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> lists = {
      {"/articles", records::PublicSortKeys<articles::Articles>()},
      {"/article-categories", records::PublicSortKeys<article_categories::ArticleCategories>()},
      {"/article-comments", records::PublicSortKeys<article_comments::ArticleComments>()},
      {"/article-files", records::PublicSortKeys<article_files::ArticleFiles>()},
      {"/custom-static-pages", records::PublicSortKeys<custom_static_pages::CustomStaticPages>()},
  };
  logging::SetMinimumLevel(logging::Level::kInfo);
  support::LogCapture logs;
  // The binding copies the pair, so adding id to keys leaves lists as it is.
  for (auto [list, keys] : lists) {
    keys.push_back("id");
    for (std::string_view key : keys) {
      const std::string order = list + "?sortBy=" + std::string(key);
      // The first path reads the first page ascending; the second skips (3 - 1) * 5 = 10 rows and
      // reads descending.
      for (const std::string& path : {order + "&sort=asc", order + "&sort=desc&limit=5&page=3"}) {
        const auto r = app.Get(path);
        // A refused sort key would log no page statement and go unplanned, so the reply has to be
        // exactly 200.
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
      }
    }
  }
  std::set<std::string> pages;  // the statements that read a page of a list
  // A LIMIT given as a parameter sets the page statements apart from the counts logged beside
  // them.
  for (const std::string& sql : LoggedSelects(logs.Lines()))
    if (sql.find(" LIMIT $") != std::string::npos) pages.insert(sql);
  ASSERT_GE(pages.size(), 20u);
  const char* tables[] = {"articles", "article_categories", "article_comments", "article_files",
                          "custom_static_pages"};
  for (const auto& [sql, plan] : GenericPlans(cfg, pages)) {
    for (const char* table : tables) {
      EXPECT_EQ(plan.find("Seq Scan on " + std::string(table) + " "), std::string::npos)
          << sql << "\n"
          << plan;
      // Matches a sort whose first key is a column written with the table's name. A sort by the
      // position of the page's ids is allowed.
      EXPECT_EQ(plan.find("Sort Key: " + std::string(table) + "."), std::string::npos)
          << sql << "\n"
          << plan;
    }
    // WITH ORDINALITY is taken as the mark of a deep-page statement, which finds the page's ids
    // first and keeps their order while fetching the rows.
    if (sql.find("WITH ORDINALITY") != std::string::npos) {
      EXPECT_NE(plan.find("Index Only Scan"), std::string::npos) << sql << "\n" << plan;
    }
  }
}

// ---- statements kept prepared

// A list makes a statement of every filter combination and order a client asks for. Each
// connection keeps at most [db.postgres] prepared-statements of them and deallocates the least
// recently used: however many combinations come, the most one connection holds stays at the
// bound (plus what is in flight), and every reply stays right while statements come and go,
// with requests sharing the I/O threads' pipelined connections.
TEST(PreparedStatements, EachConnectionKeepsABoundedNumberAndRepliesStayRight) {
  config::Config cfg = support::TestConfig();
  // Far below the 48 different page statements asked for, so connections have to drop some and
  // prepare them again.
  cfg.db_postgres.prepared_statements = 8;
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  // A copy in memory of the table's rows, from which the expected replies are worked out without
  // the database.
  struct Row {
    int64_t id;
    int type, status;
    bool banner;
    std::string title;
  };
  std::vector<Row> rows;
  for (int g = 1; g <= 12; ++g)
    rows.push_back({g, 1 + g % 3, 1 + g % 2, g % 4 == 0, std::string(1, char('a' + g * 5 % 7))});
  // These formulas must match the loop above term by term. For g = 4 both give type 2, status 1, a
  // banner and the title 'g', as 20 % 7 = 6. Titles repeat, 'f' for 1 and 8, which puts the
  // tie-break by id to use.
  support::Sql(cfg,
               "INSERT INTO articles (title, type_id, status_id, is_banner, is_active) SELECT "
               "chr(97 + g * 5 % 7), "
               "1 + g % 3, 1 + g % 2, g % 4 = 0, true FROM generate_series(1, 12) g");

  // 4 types x 3 statuses x 3 banner flags x 3 orders x 2 directions: 216 requests, 48 page
  // statements and 8 counts among them.
  struct Ask {
    std::string path;
    std::vector<int64_t> ids;
  };
  std::vector<Ask> asks;
  // 0 and -1 stand for no filter. The values themselves do not change a statement's text, only the
  // presence of each filter does: 2 x 2 x 2 = 8 counts, times 3 orders and 2 directions for 48
  // page statements.
  for (int type : {0, 1, 2, 3})
    for (int status : {0, 1, 2})
      for (int banner : {-1, 0, 1})
        for (const std::string by : {"id", "title", "type_id"})
          for (bool desc : {false, true}) {
            // A limit of 100 exceeds the 12 rows, so a reply holds the whole result and can be
            // compared in full.
            Ask ask{"/articles?limit=100&sortBy=" + by + "&sort=" + (desc ? "desc" : "asc"), {}};
            if (type) ask.path += "&typeId=" + std::to_string(type);
            if (status) ask.path += "&statusId=" + std::to_string(status);
            if (banner >= 0) ask.path += std::string("&isBanner=") + (banner ? "true" : "false");
            std::vector<Row> hit;
            for (const Row& r : rows)
              if ((!type || r.type == type) && (!status || r.status == status) &&
                  (banner < 0 || r.banner == (banner == 1)))
                hit.push_back(r);
            // Ties fall to the id, and the places not sorted by are constant. Descending reverses
            // the whole key, id included: the two titles 'f' come as 1, 8 ascending and as 8, 1
            // descending.
            auto key = [&](const Row& r) {
              return std::make_tuple(by == "title" ? r.title : "", by == "type_id" ? r.type : 0,
                                     r.id);
            };
            std::sort(hit.begin(), hit.end(), [&](const Row& a, const Row& b) {
              return desc ? key(b) < key(a) : key(a) < key(b);
            });
            for (const Row& r : hit) ask.ids.push_back(r.id);
            asks.push_back(std::move(ask));
          }
  // ASSERT leaves only this lambda, so one failed request does not stop the others. The lambda
  // changes no shared data, which lets the client threads below run it side by side.
  auto check = [&](const Ask& ask) {
    const support::HttpReply r = app.Get(ask.path);
    ASSERT_EQ(r.status, 200) << ask.path << " " << r.body;
    const json::value body = r.Json();
    std::vector<int64_t> ids;
    for (const auto& row : body.at("data").as_array()) ids.push_back(row.at("id").as_int64());
    EXPECT_EQ(ids, ask.ids) << ask.path;
    const json::value* count = body.at("meta").as_object().if_contains("count");  // left out when 0
    EXPECT_EQ(count ? count->as_int64() : 0, static_cast<int64_t>(ask.ids.size())) << ask.path;
  };
  for (const Ask& ask : asks) check(ask);
  std::vector<std::thread> clients;
  for (size_t c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      // Client c takes every fourth request counted from the end: c = 0 asks 215, 211 and so on.
      // That is 54 requests each, and together each of the 216 once more, so statements dropped
      // during the first pass are prepared again, now with requests in parallel.
      for (size_t i = c; i < asks.size(); i += 4) check(asks[asks.size() - 1 - i]);
    });
  // The metrics are read after the joins, so the peak covers the concurrent pass too.
  for (std::thread& t : clients) t.join();

  const support::HttpReply metrics = app.Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  auto sample = [&](const std::string& name) {
    // The newline before the name and the space after it keep comment lines and longer names from
    // matching; size() + 2 skips both to reach the number. An absent metric gives -1, which fails
    // the lower bound below instead of passing as a low peak.
    const size_t at = metrics.body.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(metrics.body.substr(at + name.size() + 2));
  };
  const double peak = sample("db_connection_prepared_statements_peak");
  EXPECT_GE(peak, cfg.db_postgres.prepared_statements) << "the bound was reached";
  // Twice the bound, here 16, leaves room for statements still in flight when others are dropped.
  EXPECT_LE(peak, 2 * cfg.db_postgres.prepared_statements)
      << "the statements held grew past the bound";
}

}  // namespace
