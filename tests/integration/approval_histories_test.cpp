// Approval histories against PostgreSQL: the history of one record newest first, the replies
// for a bad module id and for a record without history, the list's order, filters and paging,
// and CreateHistory inside the caller's transaction.
#include "modules/approval_histories/approval_histories.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "support/test_app.h"

namespace {

namespace json = boost::json;
using approval_histories::ApprovalHistoriesModule;
using approval_histories::ApprovalHistoriesService;
using support::HttpReply;

// Strings are returned bare and other values as JSON text, so a string can be compared without its
// quotes.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }

// The configuration, database and application are shared by the whole suite, while the table is
// emptied before each test. New rows therefore start at id 1 again, and the tests name rows by the
// order they were written in.
class ApprovalHistoriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    // Comes before the application is built, which then starts on the fresh schema.
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }
  void SetUp() override { support::Sql(*cfg_, "TRUNCATE approval_histories RESTART IDENTITY"); }

  // The service is taken from the running application, so rows written through it are the ones the
  // HTTP replies read back.
  static const ApprovalHistoriesService& Service() {
    return app_->App().Modules().Get<ApprovalHistoriesModule>().service;
  }
  // Rows written `minutes_ago`, so that creation order and id order differ.
  static void At(int id, int minutes_ago) {
    support::Sql(*cfg_, "UPDATE approval_histories SET created_at = now() - interval '" +
                            std::to_string(minutes_ago) +
                            " minutes' WHERE id = " + std::to_string(id));
  }
  static std::string Value(const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    // "(null)" stands both for an SQL NULL and for a result that is not exactly one row. The value
    // is copied into the string while r still owns it.
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  static std::vector<int64_t> Ids(const std::string& query) {
    auto r = app_->Get("/approval-histories" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> ids;
    // A failed request is already recorded by the EXPECT; the empty list lets the caller go on
    // instead of throwing on a missing "data".
    if (r.status != 200) return ids;
    // Kept in a variable because the loop refers into it, and the parsed reply itself is a
    // temporary.
    const json::value rows = r.Json().at("data");
    for (const auto& row : rows.as_array()) ids.push_back(row.at("id").as_int64());
    return ids;
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
};
config::Config* ApprovalHistoriesTest::cfg_ = nullptr;
support::TestApp* ApprovalHistoriesTest::app_ = nullptr;

TEST_F(ApprovalHistoriesTest, TheHistoryOfOneRecordIsNewestFirst) {
  Service().CreateHistory("banners", 5, 2, "approve", 7, std::nullopt);     // 1
  Service().CreateHistory("banners", 5, std::nullopt, "comment", 7, "ok");  // 2
  Service().CreateHistory("galleries", 5, 3, "reject", 8, "blurred");       // 3
  Service().CreateHistory("banners", 6, 2, "approve", 7, std::nullopt);     // 4
  // Row 1 is set to 30 minutes ago and row 2 to 10, so newest first is 2, 1. Rows 3 and 4 differ
  // in module type or module id and must not appear.
  At(1, 30);
  At(2, 10);

  auto r = app_->Get("/approval-histories/banners/5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("success"), true);
  EXPECT_EQ(Message(r), "Approval histories successfully retrieved");
  const json::array rows = r.Json().at("data").as_array();
  ASSERT_EQ(rows.size(), 2u);
  const json::object& comment = rows[0].as_object();
  // The keys are collected in the order they were sent, so this checks the layout of the record
  // and not just its content.
  std::vector<std::string> keys;
  for (const auto& [key, value] : comment) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "module_type", "module_id", "status_id", "action",
                                            "approved_by", "message", "created_at", "updated_at"}));
  EXPECT_EQ(comment.at("id"), 2);
  EXPECT_EQ(comment.at("action"), "comment");
  EXPECT_TRUE(comment.at("status_id").is_null());
  EXPECT_EQ(comment.at("message"), "ok");
  EXPECT_EQ(rows[1].at("id"), 1);
  EXPECT_EQ(rows[1].at("status_id"), 2);
  EXPECT_TRUE(rows[1].at("message").is_null());
  EXPECT_EQ(rows[1].at("approved_by"), 7);

  // A record without history: success with data null.
  for (const char* path : {"/approval-histories/banners/7", "/approval-histories/Banners/5"}) {
    // The second path differs from a record with history by its capital letter alone, so the
    // module type is matched in exact case.
    auto none = app_->Get(path);
    ASSERT_EQ(none.status, 200) << path;
    EXPECT_EQ(none.Json().at("success"), true) << path;
    EXPECT_TRUE(none.Json().at("data").is_null()) << path;
  }

  // A module id that names no record: 200 with success false and nothing else.
  for (const char* id : {"abc", "-1", "1.5", "%2B5", "99999999999", "18446744073709551616"}) {
    // Besides text, a sign and a fraction, the list tries "%2B5", which decodes to "+5", a number
    // too large for 32 bits, and 2^64, the first value that does not fit an unsigned 64-bit
    // integer.
    auto bad = app_->Get(std::string("/approval-histories/banners/") + id);
    ASSERT_EQ(bad.status, 200) << id;
    EXPECT_EQ(bad.body, R"({"success":false,"code":200,"messages":["Invalid module_id"]})") << id;
  }
}

TEST_F(ApprovalHistoriesTest, TheListIsOrderedByCreationWhateverSortByAndFilters) {
  Service().CreateHistory("banners", 1, 2, "approve", 7, std::nullopt);     // 1: 20 min ago
  Service().CreateHistory("products", 2, 3, "reject", 8, "dim");            // 2: 40 min ago
  Service().CreateHistory("banners", 1, std::nullopt, "comment", 8, "hm");  // 3: 30 min ago
  Service().CreateHistory("promotions", 3, 2, "approve", 7, std::nullopt);  // 4: 30 min ago
  At(1, 20);
  At(2, 40);
  // One statement for both rows: now() has a single value within it, so the times are exactly
  // equal. Two calls of At() could leave them slightly apart, and the tie-break would go untested.
  support::Sql(*cfg_,
               "UPDATE approval_histories SET created_at = "
               "(SELECT now() - interval '30 minutes') WHERE id IN (3, 4)");

  auto all = app_->Get("/approval-histories");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Message(all), "Approval histories successfully retrieved");
  // By age that is row 1 at 20 minutes, rows 4 and 3 at 30, and row 2 at 40.
  EXPECT_EQ(Ids(""), (std::vector<int64_t>{1, 4, 3, 2}));  // equal times: the later id first
  // Ascending is the exact reverse, ties included. Had sortBy=id been obeyed, the order would be
  // 1, 2, 3, 4.
  EXPECT_EQ(Ids("?sort=asc&sortBy=id"), (std::vector<int64_t>{2, 3, 4, 1}));
  // The direction is matched in exact case: "DESC" is not "desc" and gives the ascending order.
  EXPECT_EQ(Ids("?sort=DESC&sortBy=module_type"), (std::vector<int64_t>{2, 3, 4, 1}));
  // The decoded sortBy holds a second SQL statement. The order stays the default one, and the
  // count that follows shows the table is still there with its four rows.
  EXPECT_EQ(Ids("?sortBy=id%3BDROP%20TABLE%20approval_histories"),
            (std::vector<int64_t>{1, 4, 3, 2}));
  EXPECT_EQ(Value("SELECT count(*) FROM approval_histories"), "4");

  EXPECT_EQ(Ids("?module_type=banners"), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(Ids("?module_type=banners&action=comment"), std::vector<int64_t>{3});
  // Rows 1 and 3 both have module_id 1, but row 3 has a null status, so the two filters together
  // leave row 1.
  EXPECT_EQ(Ids("?module_id=1&status_id=2"), std::vector<int64_t>{1});
  EXPECT_EQ(Ids("?approved_by=8"), (std::vector<int64_t>{3, 2}));
  // status_id accepts a sign, so -3 is a real filter that matches no row. For module_id a negative
  // value drops the filter instead.
  EXPECT_EQ(Ids("?status_id=-3"), std::vector<int64_t>{});
  // Ids that are not unsigned decimals are no filter.
  EXPECT_EQ(Ids("?module_id=-1&approved_by=x"), (std::vector<int64_t>{1, 4, 3, 2}));

  // Paging: first and last page; sortBy comes back as asked.
  auto first = app_->Get("/approval-histories?limit=3&page=1&sortBy=nothing");
  // Four rows at three a page make two pages. On the first page previousPage stays at 1 rather
  // than falling to 0.
  EXPECT_EQ(S(first.Json().at("meta")),
            R"({"limit":3,"page":1,"nextPage":2,"previousPage":1,"count":4,"totalPage":2,)"
            R"("sort":"desc","sortBy":"nothing"})");
  auto last = app_->Get("/approval-histories?limit=3&page=2");
  // On the last page nextPage stays at 2. Without a sortBy in the query the meta says "id",
  // although the rows are ordered by creation time.
  EXPECT_EQ(S(last.Json().at("meta")),
            R"({"limit":3,"page":2,"nextPage":2,"previousPage":1,"count":4,"totalPage":2,)"
            R"("sort":"desc","sortBy":"id"})");
  EXPECT_EQ(last.Json().at("data").as_array().size(), 1u);
  EXPECT_EQ(last.Json().at("data").at(0).at("id"), 2);
}

TEST_F(ApprovalHistoriesTest, CreateHistoryStandsOrFallsWithTheCallersTransaction) {
  db::Database& db = app_->App().Database();
  EXPECT_THROW(db.Transaction([&](db::Executor& ex) {
    Service().CreateHistory(ex, "banners", 9, 3, "reject", 7, "too dark");
    // Counted through the same executor, so the uncommitted row is visible. This proves the insert
    // took place before the throw undoes it.
    EXPECT_EQ(db::Table<approval_histories::ApprovalHistories>(ex).Query().Count(), 1);
    throw std::runtime_error("the status change failed");
  }),
               std::runtime_error);
  EXPECT_EQ(Value("SELECT count(*) FROM approval_histories"), "0");

  // This callback returns normally, so the transaction commits and the row can be read outside it.
  db.Transaction([&](db::Executor& ex) {
    Service().CreateHistory(ex, "banners", 9, std::nullopt, "comment", std::nullopt, std::nullopt);
  });
  // concat_ws() leaves out NULL arguments, which would shift the remaining parts, so each nullable
  // column is given the text 'none'. The final "t" says that both timestamps were filled in.
  EXPECT_EQ(
      Value("SELECT concat_ws('/', module_type, module_id, coalesce(status_id::text, 'none'), "
            "action, coalesce(approved_by::text, 'none'), coalesce(message, 'none'), "
            "created_at IS NOT NULL AND updated_at IS NOT NULL) FROM approval_histories"),
      "banners/9/none/comment/none/none/t");
}

}  // namespace
