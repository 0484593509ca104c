// Article comments end to end against PostgreSQL and the identity stand-in: a comment is the
// caller's and starts hidden, a review decides whether it is public, replies, list filters and
// order, the author's name, partial updates and the soft delete.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

// Strings come back without quotes and other values as JSON text, so one comparison covers plain
// messages and the validation objects, such as {"Id":"Id is a required field"}.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }
// Returned by value, so a caller can keep the data after the reply it came from is gone. A reply
// with no "data" member makes at() throw, which fails the test.
json::value Data(const HttpReply& r) { return r.Json().at("data"); }
Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The app, the two accounts and the two articles are built once and shared by the tests; SetUp
// empties just the comments. A test that changed a user or an article would therefore be seen by
// the tests after it.
class ArticleCommentsTest : public ::testing::Test {
 protected:
  // The order matters: the database is reset before the app starts on it, and the level row goes
  // in before NewAccount, which asks for userLevelId 1.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                 "('Head Office', 'head-office', 1, true)");
    author_id_ = NewAccount("Dewi Lestari", token_);
    // A genuine token whose user is then unlinked from it: it names nobody.
    const int64_t stranger = NewAccount("Budi Santoso", stranger_token_);
    // The token was issued while the link still held, so it stays well formed and signed. What
    // fails later is the step from token to user, a different path from the forged token's.
    support::Sql(*cfg_,
                 "UPDATE users SET keycloak_id = 'gone' WHERE id = " + std::to_string(stranger));
    // These become articles 1 and 2, the ids the tests write out literally. Article 999 or 99 in a
    // test therefore means one that does not exist.
    support::Sql(*cfg_, "INSERT INTO articles (title, slug) VALUES ('One', 'one'), ('Two', 'two')");
  }
  // The app goes first because it was built from the configuration.
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }
  // RESTART IDENTITY makes each test's first comment id 1, the next 2 and so on. The literal ids
  // in the expectations depend on it.
  void SetUp() override { support::Sql(*cfg_, "TRUNCATE article_comments RESTART IDENTITY"); }

  // Creates a user, signs in and returns its id, with its access token in `token`.
  static int64_t NewAccount(const std::string& fullname, std::string& token) {
    // The generator is static, so it is seeded once and keeps moving between calls; the random
    // suffix keeps the accounts' usernames and emails apart.
    static std::mt19937_64 rng{std::random_device{}()};
    const std::string username = "commenter" + std::to_string(rng() % 1000000000);
    const std::string password = "Pw-" + std::to_string(rng());
    auto created = app_->Post("/users", {{"username", username},
                                         {"email", username + "@example.com"},
                                         {"fullname", fullname},
                                         {"userLevelId", 1},
                                         {"userRoleId", 1},
                                         {"password", password}});
    EXPECT_EQ(created.status, 200) << created.body;
    auto login = app_->Post("/users/login", {{"username", username}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.body;
    // A function that returns a value cannot use ASSERT, so a failed step is recorded by EXPECT
    // and then leaves here with 0. The token stays as it was in that case.
    if (created.status != 200 || login.status != 200) return 0;
    token = S(Data(login).at("access_token"));
    return Data(created).at("id").as_int64();
  }

  // The comment is sent with the first account's token, so its author should be author_id_
  // whatever the body says.
  static HttpReply Comment(json::object body) {
    return app_->Post("/article-comments", body, Bearer(token_));
  }
  static int64_t Create(const std::string& message, int article_id = 1,
                        std::optional<int> parent_id = std::nullopt) {
    json::object body{{"message", message}, {"articleId", article_id}};
    // Without a parent the key is left out altogether, which is how a top-level comment is sent;
    // no null or 0 is passed.
    if (parent_id) body["parentId"] = *parent_id;
    auto r = Comment(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Data(r).at("id").as_int64() : 0;
  }
  // A review carries no Authorization header, unlike Comment.
  static HttpReply Review(int64_t id, int status_id) {
    return app_->Post("/article-comments/approval", {{"id", id}, {"statusId", status_id}});
  }
  // Returns "(null)" for a null value, and also when the query gives no row or more than one, so
  // callers should select exactly one row.
  static std::string Value(const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? r.Get(0, 0) : "(null)";
  }
  // The ids keep the order of the reply, so one comparison checks both the filter and the sort. A
  // failed request is recorded and gives an empty list.
  static std::vector<int64_t> Ids(const std::string& query) {
    auto r = app_->Get("/article-comments" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> ids;
    if (r.status != 200) return ids;
    // The copy has a name because as_array() gives a reference into it; looping over
    // Data(r).as_array() directly would leave that reference to a destroyed temporary.
    const json::value rows = Data(r);
    for (const auto& row : rows.as_array()) ids.push_back(row.at("id").as_int64());
    return ids;
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static std::string token_, stranger_token_;
  static int64_t author_id_;
};
config::Config* ArticleCommentsTest::cfg_ = nullptr;
support::TestApp* ArticleCommentsTest::app_ = nullptr;
std::string ArticleCommentsTest::token_, ArticleCommentsTest::stranger_token_;
int64_t ArticleCommentsTest::author_id_ = 0;

TEST_F(ArticleCommentsTest, ACommentIsTheCallersStoredHiddenAndRepliedAsTheStoredRow) {
  auto r = Comment({{"message", "Great car"}, {"articleId", 1}, {"isPublic", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "ArticleComments successfully created");
  const json::object row = Data(r).as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : row) keys.emplace_back(key);
  // The key list is compared as a sequence, so a missing, added or moved key fails. The create
  // reply uses column names such as article_id, while the reads further down use names such as
  // commentFromId.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "message", "article_id", "comment_from",
                                            "parent_id", "is_public", "status_id", "approved_at",
                                            "is_active", "created_at", "updated_at"}));
  EXPECT_EQ(row.at("id"), 1);
  EXPECT_EQ(row.at("message"), "Great car");
  EXPECT_EQ(row.at("article_id"), 1);
  EXPECT_EQ(row.at("comment_from").as_int64(), author_id_);
  EXPECT_TRUE(row.at("parent_id").is_null());
  EXPECT_EQ(row.at("is_public"), false);  // the body's isPublic is not used
  EXPECT_EQ(row.at("status_id"), 0);
  EXPECT_TRUE(row.at("approved_at").is_null());
  EXPECT_EQ(row.at("is_active"), true);

  // A reply names the comment it answers; comments do not raise the article's counter.
  auto reply = Comment({{"message", "Agreed"}, {"articleId", 1}, {"parentId", 1}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Data(reply).at("parent_id"), 1);
  // The reply got id 2, and the first comment has no parent, so filtering on parent 1 leaves just
  // 2.
  EXPECT_EQ(Ids("?parentId=1"), std::vector<int64_t>{2});
  EXPECT_EQ(Value("SELECT comment_count FROM articles WHERE id = 1"), "0");

  auto shown = Data(app_->Get("/article-comments/2")).as_object();
  EXPECT_EQ(shown.at("commentFromId").as_int64(), author_id_);
  EXPECT_EQ(shown.at("commentFromName"), "Dewi Lestari");
  EXPECT_EQ(shown.at("parentId"), 1);
  EXPECT_EQ(shown.at("isPublic"), false);
}

TEST_F(ArticleCommentsTest, ACommentWithoutACallerOrOnAMissingArticleIsRefusedAndNothingStored) {
  // The signature of a genuine token with one character changed.
  std::string forged = token_;
  // The signature follows the last dot, and this picks its tenth character. The final character of
  // a base64 text can carry unused bits, so changing that one might leave the decoded signature
  // the same.
  const size_t middle = forged.rfind('.') + 10;
  // Choosing between two letters guarantees a change: an 'A' becomes 'B' and anything else becomes
  // 'A'.
  forged[middle] = forged[middle] == 'A' ? 'B' : 'A';
  const std::string kNoCaller =
      "Invalid token: a comment is written by a signed-in user, and the Authorization header "
      "names none";
  // The rows separate three kinds of refusal: no caller or no article is 500, a field that is
  // absent or 0 is 422 with a message per field, and a negative articleId fails as a decoding
  // error, with 500.
  const struct {
    const char* name;
    Headers headers;
    json::object body;
    int status;
    std::string message;
  } cases[] = {
      {"no header", {}, {{"message", "hi"}, {"articleId", 1}}, 500, kNoCaller},
      {"not a token", Bearer("not-a-token"), {{"message", "hi"}, {"articleId", 1}}, 500, kNoCaller},
      {"forged token", Bearer(forged), {{"message", "hi"}, {"articleId", 1}}, 500, kNoCaller},
      {"token of nobody",
       Bearer(stranger_token_),
       {{"message", "hi"}, {"articleId", 1}},
       500,
       kNoCaller},
      {"missing article",
       Bearer(token_),
       {{"message", "hi"}, {"articleId", 999}},
       500,
       "record not found"},
      {"no message",
       Bearer(token_),
       {{"articleId", 1}},
       422,
       R"({"Message":"Message is a required field"})"},
      {"article 0",
       Bearer(token_),
       {{"message", "hi"}, {"articleId", 0}},
       422,
       R"({"ArticleId":"ArticleId is a required field"})"},
      {"negative article",
       Bearer(token_),
       {{"message", "hi"}, {"articleId", -1}},
       500,
       "json: cannot unmarshal number into field articleId of type int64"},
  };
  for (const auto& c : cases) {
    auto r = app_->Post("/article-comments", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Json().at("success"), false) << c.name;
    EXPECT_EQ(Message(r), c.message) << c.name;
  }
  // Counted once after the loop, so a row stored by any of the refused requests would show here.
  EXPECT_EQ(Value("SELECT count(*) FROM article_comments"), "0");
}

TEST_F(ArticleCommentsTest, AReviewDecidesWhetherTheCommentIsPublic) {
  // This comment has id 1 and gets all the reviews. The second one, id 2, is never reviewed and
  // serves as the contrast in the checks below.
  const int64_t id = Create("Nice colour");
  Create("Another");
  // Status 1 or 2 makes it public, any other status hides it; reviews repeat in any order.
  const struct {
    int status;
    bool is_public;
  } reviews[] = {{2, true}, {3, false}, {1, true}, {7, false}, {-1, false}, {2, true}};
  // The last step, status 2, leaves comment 1 public. The list filters and the final status check
  // below rely on that end state.
  for (const auto& review : reviews) {
    auto r = Review(id, review.status);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "ArticleComments successfully reviewed");
    auto shown = Data(app_->Get("/article-comments/" + std::to_string(id)));
    EXPECT_EQ(shown.at("statusId"), review.status);
    EXPECT_EQ(shown.at("isPublic"), review.is_public) << review.status;
  }
  EXPECT_NE(Value("SELECT approved_at FROM article_comments WHERE id = 1"), "(null)");
  EXPECT_EQ(Value("SELECT approved_at FROM article_comments WHERE id = 2"), "(null)");

  // The public rule in the list: only the boolean forms filter.
  EXPECT_EQ(Ids("?isPublic=true"), std::vector<int64_t>{1});
  EXPECT_EQ(Ids("?isPublic=0"), std::vector<int64_t>{2});
  // "yes" is not taken as a boolean, so the filter drops out and both comments come back, newest
  // id first.
  EXPECT_EQ(Ids("?isPublic=yes"), (std::vector<int64_t>{2, 1}));

  // A review needs a non-zero status and an id.
  auto zero = Review(id, 0);
  EXPECT_EQ(zero.status, 422);
  EXPECT_EQ(S(zero.Json().at("messages").at(0)), R"({"StatusId":"StatusId is a required field"})");
  auto no_id = app_->Post("/article-comments/approval", {{"statusId", 2}});
  EXPECT_EQ(no_id.status, 422);
  EXPECT_EQ(S(no_id.Json().at("messages").at(0)), R"({"Id":"Id is a required field"})");
  // The status is still 2 from the last accepted review, so neither refused request wrote
  // anything.
  EXPECT_EQ(Value("SELECT status_id FROM article_comments WHERE id = 1"), "2");
}

TEST_F(ArticleCommentsTest, ListFiltersOrderAndAuthorNames) {
  // The ids become 1 to 3 here, and the two rows inserted directly below become 4 and 5. Their
  // created_at is set back two days and one day so that date order differs from id order.
  Create("Hello there", 1);
  Create("Price?", 2);
  Create("say HELLO again", 2, 1);
  // A comment whose author left the users table, and one stored without an author.
  support::Sql(*cfg_,
               "INSERT INTO article_comments (message, article_id, comment_from, is_active, "
               "created_at) VALUES ('orphan', 1, 987654, true, now() - interval '2 days'), "
               "('anonymous', 1, NULL, true, now() - interval '1 day')");

  auto all = app_->Get("/article-comments");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Message(all), "ArticleComments list successfully retrieved");
  // Five rows fit on one page of 10, so nextPage and previousPage both stay at 1 instead of
  // pointing outside the list.
  EXPECT_EQ(S(all.Json().at("meta")),
            R"({"limit":10,"page":1,"nextPage":1,"previousPage":1,"count":5,"totalPage":1,)"
            R"("sort":"desc","sortBy":"id"})");
  const json::array rows = Data(all).as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].at("id"), 5);
  EXPECT_EQ(rows[0].at("commentFromName"), "");
  EXPECT_TRUE(rows[0].at("commentFromId").is_null());
  EXPECT_EQ(rows[1].at("commentFromName"), "");  // the author is gone
  EXPECT_EQ(rows[1].at("commentFromId"), 987654);
  EXPECT_EQ(rows[2].at("commentFromName"), "Dewi Lestari");

  // The match ignores case and looks inside the text: "Hello there" (1) and "say HELLO again" (3)
  // both match.
  EXPECT_EQ(Ids("?message=HELLO"), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(Ids("?articleId=2"), (std::vector<int64_t>{3, 2}));
  // An articleId that is not a number is dropped as a filter, so all five rows come back.
  EXPECT_EQ(Ids("?articleId=x"), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(Ids("?commentFrom=" + std::to_string(author_id_)), (std::vector<int64_t>{3, 2, 1}));
  // Oldest first: 4 is two days old, 5 one day old, and 1, 2 and 3 were created just now in that
  // order.
  EXPECT_EQ(Ids("?sortBy=created_at&sort=asc"), (std::vector<int64_t>{4, 5, 1, 2, 3}));
  // The upper-case word does not select descending order; the expected result runs upwards by id.
  EXPECT_EQ(Ids("?sort=DESC"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // A sort column that is not a column of the table orders by id and touches nothing.
  EXPECT_EQ(Ids("?sortBy=id%3BDROP%20TABLE%20article_comments"),
            (std::vector<int64_t>{5, 4, 3, 2, 1}));
  // A column of another table is refused as a sort key just like an unknown one. The order falls
  // back to id, while the requested direction, asc, still applies.
  EXPECT_EQ(Ids("?sortBy=users.fullname&sort=asc"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Value("SELECT count(*) FROM article_comments"), "5");
}

TEST_F(ArticleCommentsTest, UpdatesAndDeletesTouchOnlyTheirColumns) {
  Create("First", 1);
  Create("Typo", 1, 1);
  ASSERT_EQ(Review(2, 2).status, 200);
  // Setting updated_at to a fixed old date makes a later write visible: the check compares with
  // 2020-01-02 instead of racing against the clock.
  support::Sql(*cfg_, "UPDATE article_comments SET updated_at = '2020-01-01T00:00:00Z'");

  // Without parentId the parent stays; isPublic is not applied; the body's id selects nothing.
  auto r = app_->Put("/article-comments/2",
                     {{"id", 1}, {"message", "Fixed"}, {"articleId", 2}, {"isPublic", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "ArticleComments successfully updated");
  // The expected text reads in column order: message Fixed, article 2, parent still 1, still
  // public, status still 2, author unchanged, updated_at moved on.
  EXPECT_EQ(Value("SELECT concat_ws('/', message, article_id, parent_id, is_public, status_id, "
                  "comment_from = " +
                  std::to_string(author_id_) +
                  ", updated_at > '2020-01-02') FROM article_comments WHERE id = 2"),
            "Fixed/2/1/t/2/t/t");
  EXPECT_EQ(Value("SELECT message FROM article_comments WHERE id = 1"), "First");

  // A missing article is refused and the row keeps its values.
  auto orphaned =
      app_->Put("/article-comments/2", {{"id", 2}, {"message", "x"}, {"articleId", 99}});
  EXPECT_EQ(orphaned.status, 500);
  EXPECT_EQ(Message(orphaned), "record not found");
  // Message and article id are joined, so "Fixed2" is the message "Fixed" on article 2, the values
  // from before the refused update.
  EXPECT_EQ(Value("SELECT message || article_id FROM article_comments WHERE id = 2"), "Fixed2");

  // Delete clears is_active and nothing else, updated_at included.
  support::Sql(*cfg_, "UPDATE article_comments SET updated_at = '2020-01-01T00:00:00Z'");
  auto deleted = app_->Delete("/article-comments/2");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Message(deleted), "ArticleComments successfully deleted");
  // is_active is the one value that turned to f. The final t says that updated_at still equals the
  // date set just above.
  EXPECT_EQ(Value("SELECT concat_ws('/', message, is_active, is_public, status_id, updated_at = "
                  "'2020-01-01T00:00:00Z') FROM article_comments WHERE id = 2"),
            "Fixed/f/t/2/t");
  // The list leaves the deleted comment out, while reading it by id still returns it with isActive
  // false.
  EXPECT_EQ(Ids(""), std::vector<int64_t>{1});
  auto shown = app_->Get("/article-comments/2");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(Data(shown).at("isActive"), false);
  EXPECT_EQ(app_->Delete("/article-comments/2").status, 200);  // again: still success

  // An id that parses but matches no row gives "record not found". Text or a negative number fails
  // earlier, when the path is parsed.
  const struct {
    std::string method, path, message;
  } failures[] = {
      {"DELETE", "/article-comments/999", "record not found"},
      {"GET", "/article-comments/999", "record not found"},
      {"GET", "/article-comments/abc", R"(strconv.ParseUint: parsing "abc": invalid syntax)"},
      {"DELETE", "/article-comments/-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
  };
  for (const auto& f : failures) {
    auto reply = support::Request(app_->Port(), f.method, f.path);
    EXPECT_EQ(reply.status, 500) << f.path;
    EXPECT_EQ(Message(reply), f.message) << f.path;
  }
}

}  // namespace
