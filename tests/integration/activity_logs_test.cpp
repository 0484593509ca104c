// Activity logs end to end: the visitor's address, the article counters each activity raises
// (also under concurrent requests), who the visitor is, refused input, the standard routes and
// the visit statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

// A JSON string comes back as its bare characters, any other value as compact JSON text.
// Expectations can therefore be written as one string, whether a reply's message is plain text or
// an object such as {"Url":"Url is a required field"}.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }
// The generator is seeded once per process, on the first call, and yields a number from 0 to
// 999999999. Repeats are unlikely rather than impossible.
std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1000000000);
}

// One configuration, one running application and one signed-in user serve the whole suite, while
// SetUp empties the log, article and audit tables for each test. Tests may therefore count on row
// ids starting at 1, but must put back whatever they change in the users table.
class ActivityLogsTest : public ::testing::Test {
 protected:
  // The order matters: the database is reset before the application starts on it, and the level is
  // inserted before a user is created with userLevelId 1. A failed ASSERT returns from here at
  // once and leaves token_ null, which TearDownTestSuite can still delete.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) "
                 "VALUES ('Head Office', 'head', 1, true)");
    const std::string username = Unique("visitor");
    const std::string password = "Pw-" + Unique("");
    auto created = app_->Post("/users", json::object{{"username", username},
                                                     {"email", username + "@example.com"},
                                                     {"fullname", "Visitor"},
                                                     {"userLevelId", 1},
                                                     {"userRoleId", 1},
                                                     {"password", password}});
    ASSERT_EQ(created.status, 200) << created.body;
    user_id_ = created.Json().at("data").at("id").as_int64();
    auto login =
        app_->Post("/users/login", json::object{{"username", username}, {"password", password}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = new std::string(S(login.Json().at("data").at("access_token")));
  }
  static void TearDownTestSuite() {
    delete token_;
    delete app_;
    delete cfg_;
  }
  void SetUp() override {
    // RESTART IDENTITY makes the next inserted row id 1 again, and tests below name rows by those
    // ids. The users table is left out, so user_id_ and the token stay valid from one test to the
    // next.
    support::Sql(*cfg_, "TRUNCATE activity_logs, articles, audit_trails RESTART IDENTITY");
    // Article 1; its counters start at 0.
    support::Sql(*cfg_,
                 "INSERT INTO articles (title, slug, is_active) VALUES ('Alpha', 'alpha', true)");
  }

  // Being static, this can be called from a thread's lambda that captures no fixture object.
  static HttpReply Log(json::object body, const Headers& headers = {}) {
    return app_->Post("/activity-logs", body, headers);
  }
  static json::object Activity(int type, std::optional<int> article = std::nullopt) {
    json::object body{{"activityTypeId", type}, {"url", "https://dealer.example/news/alpha"}};
    // The test is for presence, not for value: an article of 0 is sent as articleId 0, and only
    // nullopt leaves the key out.
    if (article) body["articleId"] = *article;
    return body;
  }
  // Reads the database directly, so a test can check what was stored and not just what the reply
  // claims. "(null)" stands for an SQL NULL, but also for a query that returns no row or more than
  // one.
  static std::string Value(const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  // Gives views, shares and comments of article 1 in that order, for example "64/1/1".
  static std::string Counters() {
    return Value(
        "SELECT concat_ws('/', view_count, share_count, comment_count) FROM articles WHERE id = 1");
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static int64_t user_id_;
  static std::string* token_;
};
config::Config* ActivityLogsTest::cfg_ = nullptr;
support::TestApp* ActivityLogsTest::app_ = nullptr;
int64_t ActivityLogsTest::user_id_ = 0;
std::string* ActivityLogsTest::token_ = nullptr;

TEST_F(ActivityLogsTest, TheVisitorAddressComesFromTheForwardedHeaderOrTheConnection) {
  // A port is cut off and the brackets around an IPv6 address go with it, yet a bare address such
  // as 2001:db8::5 must not lose its last group as if that were a port. With no header the
  // loopback address of the test's own connection is stored.
  const struct {
    const char* forwarded;  // nullptr: no header
    const char* stored;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7:8080", "203.0.113.7"},
      {"203.0.113.7, 10.0.0.1, 10.0.0.2", "203.0.113.7, 10.0.0.1, 10.0.0.2"},  // a list, whole
      {"::1", "::1"},
      {"2001:db8::5", "2001:db8::5"},
      {"[2001:db8::5]:443", "2001:db8::5"},
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {nullptr, "127.0.0.1"},
  };
  // Follows the ids the table hands out: each accepted request adds one row, so the first case is
  // row 1.
  int id = 0;
  for (const auto& c : cases) {
    json::object body = Activity(1);
    body["visitorIp"] = "198.51.100.1";  // the client's own claim is never stored
    Headers headers;
    if (c.forwarded) headers.emplace_back("X-Forwarded-For", c.forwarded);
    auto r = Log(body, headers);
    ASSERT_EQ(r.status, 200) << r.body;
    ++id;
    EXPECT_EQ(r.Json().at("data").at("visitor_ip"), c.stored)
        << (c.forwarded ? c.forwarded : "(none)");
    EXPECT_EQ(Value("SELECT visitor_ip FROM activity_logs WHERE id = " + std::to_string(id)),
              c.stored);
  }
}

TEST_F(ActivityLogsTest, ViewsSharesAndCommentsRaiseTheirCounterAtomically) {
  std::vector<std::thread> visitors;
  std::atomic<int> ok{0};
  // All 64 requests raise the same row. If the counter were read, increased and then written back
  // in separate steps, two requests could read the same value and the total would end below 64.
  // The threads only tally successes; the checks wait until they are done.
  for (int i = 0; i < 64; ++i) {
    visitors.emplace_back([&ok] {
      if (Log(Activity(2, 1)).status == 200) ++ok;
    });
  }
  // Joining comes before reading the results, since requests may still be running until then.
  // Destroying a thread that was never joined would also end the program.
  for (auto& t : visitors) t.join();
  EXPECT_EQ(ok, 64);
  EXPECT_EQ(Counters(), "64/0/0");

  auto share = Log(Activity(3, 1));
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_EQ(Message(share), "ActivityLogs successfully created");
  const json::value stored = share.Json().at("data");
  // Keys are collected in the order they appear in the reply, so the comparison fixes the order of
  // the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : stored.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "activity_type_id", "url", "visitor_ip",
                                            "article_id", "user_id", "created_at"}));
  EXPECT_EQ(stored.at("article_id"), 1);
  EXPECT_EQ(stored.at("activity_type_id"), 3);
  ASSERT_EQ(Log(Activity(4, 1)).status, 200);
  ASSERT_EQ(Log(Activity(1, 1)).status, 200);  // a login counts nothing
  EXPECT_EQ(Counters(), "64/1/1");
  // 64 views, one share, one comment and one login make 67 rows: the login is stored although it
  // raises no counter.
  EXPECT_EQ(Value("SELECT count(*) FROM activity_logs"), "67");
}

TEST_F(ActivityLogsTest, AnActivityWithoutOrWithAMissingArticle) {
  // No article: stored, nothing counted, success.
  auto none = Log(Activity(2));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.Json().at("data").at("article_id").is_null());
  EXPECT_EQ(Counters(), "0/0/0");
  // An article that does not exist: the row is stored and the reply says the article is missing.
  for (int article : {999, 0}) {
    // Zero is treated as a given id and looked up like 999, not as an absent article. The row
    // remains despite the 500, so the failed counter step does not undo the insert.
    auto missing = Log(Activity(2, article));
    EXPECT_EQ(missing.status, 500) << missing.body;
    EXPECT_EQ(Message(missing), "record not found");
    EXPECT_EQ(
        Value("SELECT count(*) FROM activity_logs WHERE article_id = " + std::to_string(article)),
        "1");
  }
  EXPECT_EQ(Counters(), "0/0/0");
}

TEST_F(ActivityLogsTest, TheUserIsTheCallerWhenAHeaderIsSent) {
  // The cases below keep caller.c_str(), so this string has to outlive them.
  const std::string caller = std::to_string(user_id_);
  const struct {
    const char* name;
    Headers headers;
    const char* stored;
  } cases[] = {
      // The body's userId is never read: the visitor is who the token names, or nobody.
      {"no header", {}, "(null)"},
      {"an empty header", {{"Authorization", ""}}, "(null)"},
      {"a signed-in caller", {{"Authorization", "Bearer " + *token_}}, caller.c_str()},
      {"a forged token", {{"Authorization", "Bearer x.y.z"}}, "(null)"},
      {"a token without prefix is read the same", {{"Authorization", *token_}}, caller.c_str()},
  };
  int id = 0;
  for (const auto& c : cases) {
    json::object body = Activity(1);
    // A made-up id that would show up in user_id if the body were read.
    body["userId"] = 77;
    auto r = Log(body, c.headers);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    ++id;
    EXPECT_EQ(Value("SELECT user_id FROM activity_logs WHERE id = " + std::to_string(id)), c.stored)
        << c.name;
  }
  // A valid token whose account has no row here names nobody either.
  support::Sql(*cfg_, "UPDATE users SET keycloak_id = 'gone-' || keycloak_id WHERE id = " + caller);
  auto r = Log(Activity(1), {{"Authorization", "Bearer " + *token_}});
  // 'gone-' is five characters long and substr counts from 1, so position 6 restores the original
  // value. This runs before the ASSERT, because an early return would leave the changed user row
  // to later tests.
  support::Sql(*cfg_, "UPDATE users SET keycloak_id = substr(keycloak_id, 6) WHERE id = " + caller);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Json().at("data").at("user_id").is_null());
}

TEST_F(ActivityLogsTest, RefusedInputStoresNothing) {
  // A value that breaks a rule gives 422 and a message keyed by field, while a value of the wrong
  // JSON type gives 500 and a decoding message.
  const struct {
    const char* name;
    json::object body;
    int status;
    std::string message;
  } cases[] = {
      {"an unknown type", Activity(7, 1), 422,
       R"({"ActivityTypeId":"ActivityTypeId must be one of [1 2 3 4]"})"},
      {"no type",
       {{"url", "/x"}},
       422,
       R"({"ActivityTypeId":"ActivityTypeId is a required field"})"},
      {"no url",
       {{"activityTypeId", 2}, {"articleId", 1}},
       422,
       R"({"Url":"Url is a required field"})"},
      {"a negative article", Activity(2, -1), 422,
       R"({"ArticleId":"ArticleId must be 1 or greater"})"},
      {"an article id that is text",
       {{"activityTypeId", 2}, {"url", "/x"}, {"articleId", "1"}},
       500,
       "json: cannot unmarshal string into field articleId of type int"},
  };
  for (const auto& c : cases) {
    // The unusable token is sent with each case to show that it does not alter the validation
    // result.
    auto r = Log(c.body, {{"Authorization", "Bearer x.y.z"}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(S(r.Json().at("messages").at(0)), c.message) << c.name;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM activity_logs"), "0");
  EXPECT_EQ(Counters(), "0/0/0");

  // This row gets id 1 although five requests were refused before it. PostgreSQL does not give
  // back sequence numbers of failed inserts, so the refusals must have come before any insert was
  // tried.
  ASSERT_EQ(Log(Activity(2)).status, 200);
  auto put =
      app_->Put("/activity-logs/1", json::object{{"id", 1}, {"activityTypeId", 9}, {"url", "/y"}});
  EXPECT_EQ(put.status, 422) << put.body;
  // Type and url are joined without a separator, so the leading 2 is the type. Neither the refused
  // type 9 nor the url sent with it was written.
  EXPECT_EQ(Value("SELECT activity_type_id::text || url FROM activity_logs WHERE id = 1"),
            "2https://dealer.example/news/alpha");
  for (const auto& [method, path] : {std::pair{"GET", "/activity-logs/detail/abc"},
                                     {"PUT", "/activity-logs/abc"},
                                     {"DELETE", "/activity-logs/abc"}}) {
    // The body is a valid activity, which leaves the id in the path as the only thing to refuse.
    auto r = support::JsonRequest(app_->Port(), method, path, Activity(2));
    EXPECT_EQ(r.status, 500) << method << " " << path;
    EXPECT_EQ(Message(r), "strconv.ParseUint: parsing \"abc\": invalid syntax")
        << method << " " << path;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM activity_logs"), "1");
  // The read by id lives under /detail; /:id answers only PUT and DELETE.
  auto wrong = app_->Get("/activity-logs/1");
  // The path is known for other methods, hence 405 and not 404.
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(Message(wrong), "Method Not Allowed");
}

TEST_F(ActivityLogsTest, ListShowUpdateAndDelete) {
  // The rows get ids 1 to 3. Row 1 has capitals in its url to test the filter's handling of case,
  // and row 2 has no user.
  support::Sql(
      *cfg_,
      "INSERT INTO activity_logs (activity_type_id, url, visitor_ip, article_id, user_id) VALUES "
      "(2, 'https://dealer.example/News/Alpha', '1.1.1.1', 1, 5), "
      "(3, 'https://dealer.example/promo', '1.1.1.1', 1, NULL), "
      "(2, 'https://dealer.example/news/beta', '2.2.2.2', 2, 5)");
  auto ids = [](const HttpReply& r) {
    std::vector<int64_t> out;
    // A named value keeps the parsed reply alive while the loop walks the array inside it.
    const json::value body = r.Json();
    for (const auto& row : body.at("data").as_array()) out.push_back(row.at("id").as_int64());
    return out;
  };
  // With no parameters the newest id comes first. The url filter finds a part of the text in
  // either case, so NEWS matches rows 1 and 3. An unknown sortBy falls back to id. The direction
  // is case-sensitive: DESC is not taken as desc and gives ascending order. With limit 2, page 1
  // holds rows 3 and 2, and page 2 holds row 1.
  const struct {
    const char* query;
    std::vector<int64_t> ids;
  } lists[] = {
      {"", {3, 2, 1}},
      {"?activityTypeId=2", {3, 1}},
      {"?url=NEWS", {3, 1}},
      {"?articleId=1&userId=5", {1}},
      {"?userId=abc", {3, 2, 1}},  // not a number: no filter
      {"?sortBy=url&sort=asc", {1, 3, 2}},
      {"?sortBy=id;DROP%20TABLE%20activity_logs&sort=desc", {3, 2, 1}},
      {"?sort=DESC", {1, 2, 3}},
      {"?limit=2&page=2", {1}},
  };
  for (const auto& l : lists) {
    auto r = app_->Get(std::string("/activity-logs") + l.query);
    ASSERT_EQ(r.status, 200) << l.query << " " << r.body;
    EXPECT_EQ(ids(r), l.ids) << l.query;
  }
  auto page = app_->Get("/activity-logs?limit=2&page=2");
  EXPECT_EQ(Message(page), "ActivityLogs list successfully retrieved");
  // Three rows at two per page make two pages. On the last page nextPage stays at 2 instead of
  // moving past the end.
  EXPECT_EQ(json::serialize(page.Json().at("meta")),
            R"({"limit":2,"page":2,"nextPage":2,"previousPage":1,"count":3,"totalPage":2,)"
            R"("sort":"desc","sortBy":"id"})");

  auto show = app_->Get("/activity-logs/detail/2");
  ASSERT_EQ(show.status, 200) << show.body;
  EXPECT_EQ(Message(show), "ActivityLogs successfully retrieved");
  const json::object row = show.Json().at("data").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  // Reading one row uses camelCase names and leaves out the visitor's address, unlike the reply to
  // a create, which uses snake_case and includes it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "activityTypeId", "url", "articleId", "userId",
                                            "createdAt"}));
  EXPECT_TRUE(row.at("userId").is_null());
  EXPECT_EQ(Message(app_->Get("/activity-logs/detail/99")), "record not found");

  // An update writes the fields it carries; the others, the address and the time stay.
  const std::string created = Value("SELECT created_at FROM activity_logs WHERE id = 2");
  auto put = app_->Put(
      "/activity-logs/2",
      json::object{
          {"id", 2}, {"activityTypeId", 4}, {"url", "/c"}, {"userId", 9}});  // userId not read
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Message(put), "ActivityLogs successfully updated");
  // concat_ws skips NULLs, so the text ends after article 1 because user_id is still NULL; had the
  // 9 been stored, it would end in "/1/9". The double slash is the separator followed by the url
  // "/c".
  EXPECT_EQ(Value("SELECT concat_ws('/', activity_type_id, url, visitor_ip, article_id, user_id) "
                  "FROM activity_logs "
                  "WHERE id = 2"),
            "4//c/1.1.1.1/1");
  EXPECT_EQ(Value("SELECT created_at FROM activity_logs WHERE id = 2"), created);

  auto del = app_->Delete("/activity-logs/2");
  EXPECT_EQ(Message(del), "ActivityLogs successfully deleted");
  EXPECT_EQ(Value("SELECT count(*) FROM activity_logs WHERE id = 2"), "0");
  EXPECT_EQ(app_->Delete("/activity-logs/2").status, 200);  // already gone: still success
}

TEST_F(ActivityLogsTest, Statistics) {
  // The lambda returns a string, so it uses EXPECT: a failing ASSERT does a plain return, which
  // does not compile in a function with a result.
  auto stats = [] {
    auto r = app_->Get("/activity-logs/statistics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "ActivityLogs Stats successfully retrieved");
    return json::serialize(r.Json().at("data"));
  };
  EXPECT_EQ(stats(), R"({"totalVisitorAllTime":0,"totalVisitorToday":0,"totalViewAllTime":0})");

  support::Sql(*cfg_,
               "INSERT INTO activity_logs (activity_type_id, url, visitor_ip) VALUES "
               "(2, '/a', '1.1.1.1'), (2, '/b', '1.1.1.1'), (3, '/c', '2.2.2.2'), (2, '/d', NULL), "
               "(1, '/e', '3.3.3.3')");
  // Visitors of the last 10 minutes come from the audit trail.
  support::Sql(*cfg_,
               "INSERT INTO audit_trails (method, path, ip, status, created_at) VALUES "
               "('GET', '/', '9.9.9.1', 200, now()), ('GET', '/x', '9.9.9.1', 200, now() - "
               "interval '1 minute'), "
               "('GET', '/', '9.9.9.2', 200, now() - interval '9 minutes'), "
               "('GET', '/', '9.9.9.3', 200, now() - interval '11 minutes')");
  EXPECT_EQ(stats(), R"({"totalVisitorAllTime":3,"totalVisitorToday":2,"totalViewAllTime":3})");
}

}  // namespace
