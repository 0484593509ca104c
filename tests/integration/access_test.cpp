// Who may call what: every route's access rule, checked against each kind of caller from the
// route table itself, the first run, and the account takeover that the rules close.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <latch>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "modules/users/paseto.h"
#include "platform/base/base64url.h"
#include "platform/identity/identity.h"
#include "support/raw_connection.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;


config::Config EnforcingConfig() {
  config::Config cfg = support::TestConfig();
  cfg.auth.enforce = true;
  return cfg;
}

class AccessTest : public ::testing::Test {
 protected:
  using Account = support::Account;

  static void SetUpTestSuite() {
    cfg_ = new config::Config(EnforcingConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_, "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                        "('Head Office', 'head', 1, true)");
    // First run: while no user exists, the first administrator is created without a token.
    admin_ = new Account(NewAccount(1, {}));
    staff_ = new Account(NewAccount(2, Bearer(*admin_)));
    gone_ = new Account(NewAccount(2, Bearer(*admin_)));
    EXPECT_EQ(app_->Delete("/users/" + std::to_string(gone_->id), Bearer(*admin_)).status, 200);
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete staff_;
    delete gone_;
    delete app_;
    delete cfg_;
  }

  static Headers Bearer(const Account& a) { return a.Bearer(); }
  static Account NewAccount(int role, const Headers& as) {
    return support::CreateAccount(*app_, /*level=*/1, role, "Account", as);
  }
  static HttpReply Call(const std::string& method, const std::string& path, const Headers& headers) {
    if (method == "GET" || method == "DELETE") {
      return support::Request(app_->Port(), method, path, "", headers);
    }
    return support::JsonRequest(app_->Port(), method, path, json::object{}, headers);
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static Account* admin_;
  static Account* staff_;
  static Account* gone_;
};
config::Config* AccessTest::cfg_ = nullptr;
support::TestApp* AccessTest::app_ = nullptr;
AccessTest::Account* AccessTest::admin_ = nullptr;
AccessTest::Account* AccessTest::staff_ = nullptr;
AccessTest::Account* AccessTest::gone_ = nullptr;

TEST_F(AccessTest, EveryRouteAnswersEachKindOfCallerAsItsRuleSays) {
  enum Caller { kNobody, kForged, kDeactivated, kStaff, kAdmin };
  const std::vector<std::pair<Caller, Headers>> callers = {
      {kNobody, {}},
      {kForged, {{"Authorization", "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln"}}},
      {kDeactivated, Bearer(*gone_)},
      {kStaff, Bearer(*staff_)},
      {kAdmin, Bearer(*admin_)},
  };
  auto refusal = [](api::Access access, Caller caller) -> int {
    switch (access) {
      case api::Access::kPublic:
      case api::Access::kChecksItsCaller:
        return 0;
      case api::Access::kStaff:
      case api::Access::kUnset:  // refused by the check above too, and closed to strangers meanwhile
        return caller <= kDeactivated ? 401 : 0;
      default:  // administrators only (the path id names nobody here, so "self" never applies)
        return caller <= kDeactivated ? 401 : caller == kStaff ? 403 : 0;
    }
  };
  int checked = 0;
  for (const api::Operation& op : app_->App().Document().Operations()) {
    EXPECT_NE(op.access(), api::Access::kUnset) << op.method << " " << op.path << " declares no access rule";
    // Ids name nothing, other parameters are plain words.
    const std::string path = std::regex_replace(std::regex_replace(op.path, std::regex(":id\\b"), "999999"),
                                                std::regex(":[A-Za-z_]+"), "x");
    const bool depends_on_caller = api::NeedsToken(op.access()) ||
                                   op.access() == api::Access::kChecksItsCaller ||
                                   op.rule->published_for_public || op.bearer;
    for (const auto& [caller, headers] : callers) {
      const HttpReply r = Call(op.method, path, headers);
      const int expected = refusal(op.access(), caller);
      if (op.method == "GET" && depends_on_caller) {
        // A cache keeps one reply per caller, and only the caller's own cache keeps a reply of
        // theirs.
        EXPECT_NE(r.Header("Vary").find("Authorization"), std::string::npos)
            << op.path << " as caller " << caller;
        const std::string kept = r.Header("Cache-Control");
        if (r.status == 200 && (caller >= kStaff || api::NeedsToken(op.access())))
          EXPECT_TRUE(kept == "private" || kept == "no-store")
              << op.path << " as caller " << caller << ": " << kept;
      }
      if (expected) {
        EXPECT_EQ(r.status, expected) << op.method << " " << op.path << " as caller " << caller << ": " << r.body;
        EXPECT_EQ(r.Json().at("success"), false);
      } else {
        // Handlers may refuse on their own (a sign-in with wrong credentials is a 401); the
        // access check's own refusals must not appear.
        EXPECT_EQ(r.body.find("this route needs the bearer token"), std::string::npos)
            << op.method << " " << op.path << " as caller " << caller << ": " << r.body;
        EXPECT_EQ(r.body.find("open to administrators only"), std::string::npos)
            << op.method << " " << op.path << " as caller " << caller << ": " << r.body;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

TEST_F(AccessTest, TheDocumentShowsTheTokenExactlyWhereItIsNeeded) {
  const json::value doc = app_->Get("/swagger/doc.json").Json();
  // What staff may do, with the policy's options off: any record, their own article's approval too.
  const json::value& put = doc.at("paths").at("/articles/{id}").at("put").at("x-access");
  EXPECT_EQ(put.at("rule"), "staff");
  EXPECT_EQ(put.at("ownRecordsOnly"), false);
  EXPECT_EQ(put.at("selfApproval"), true);
  EXPECT_EQ(doc.at("paths").at("/article-approvals").at("post").at("x-access").at("selfApproval"),
            true);
  for (const api::Operation& op : app_->App().Document().Operations()) {
    std::string method = op.method;
    for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const json::array& security = doc.at("paths").at(api::SwaggerPath(op.path)).at(method).at("security").as_array();
    const bool required = security.size() == 1 && security.at(0).as_object().contains("Bearer");
    EXPECT_EQ(required, api::NeedsToken(op.access()) || op.access() == api::Access::kChecksItsCaller)
        << op.method << " " << op.path;
  }
}

TEST_F(AccessTest, TheAccountTakeoverChainIsClosed) {
  const std::string admin_path = "/users/" + std::to_string(admin_->id);
  const json::object new_email{{"username", admin_->username}, {"email", "evil@example.com"},
                               {"fullname", "Evil"}, {"userLevelId", 1}, {"userRoleId", 1}};
  // Reading every account and changing someone's e-mail need a token; a staff user may not
  // change another account, only their own.
  EXPECT_EQ(app_->Get("/users").status, 401);
  EXPECT_EQ(app_->Put(admin_path, new_email).status, 401);
  EXPECT_EQ(app_->Put(admin_path, new_email, Bearer(*staff_)).status, 403);
  EXPECT_EQ(app_->Delete(admin_path, Bearer(*staff_)).status, 403);
  const json::object own{{"username", staff_->username}, {"email", staff_->username + "@example.org"},
                         {"fullname", "Staff renamed"}, {"userLevelId", 1}, {"userRoleId", 2}};
  const std::string own_path = "/users/" + std::to_string(staff_->id);
  auto self = app_->Put(own_path, own, Bearer(*staff_));
  EXPECT_EQ(self.status, 200) << self.body;
  // Their own rights are not theirs to change: each of these is refused and nothing is stored.
  auto with = [&](const char* key, json::value value) {
    json::object body = own;
    body[key] = std::move(value);
    body["fullname"] = "Should not be stored";
    return body;
  };
  const std::vector<std::pair<std::string, json::object>> promotions = {
      {"role to administrator", with("userRoleId", 1)},
      {"another level", with("userLevelId", 2)},
      {"another status", with("statusId", 7)},
      {"another username", with("username", json::string(admin_->username))},
  };
  for (const auto& [what, body] : promotions) {
    auto r = app_->Put(own_path, body, Bearer(*staff_));
    EXPECT_EQ(r.status, 403) << what << ": " << r.body;
  }
  const json::value stored = app_->Get("/users/detail/" + std::to_string(staff_->id), Bearer(*admin_)).Json().at("data");
  EXPECT_EQ(stored.at("userRoleId"), 2);
  EXPECT_EQ(stored.at("userLevelId"), 1);
  EXPECT_EQ(stored.at("statusId"), 1) << "a profile update without statusId keeps the stored one";
  EXPECT_EQ(stored.at("fullname"), "Staff renamed");
  // An administrator may change them.
  EXPECT_EQ(app_->Put(own_path, with("statusId", 1), Bearer(*admin_)).status, 200);
  // Users exist now: creating one without a token is refused, and a staff user cannot either.
  auto anonymous = app_->Post("/users", json::object{{"username", support::Unique("x")}});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(app_->Post("/users", json::object{{"username", support::Unique("x")}}, Bearer(*staff_)).status, 403);
  EXPECT_EQ(app_->Get("/users", Bearer(*staff_)).status, 200);
}

// The caller is checked from the request head: a refused caller gets its answer although the
// body was never sent, and an admitted one is asked for the body.
TEST_F(AccessTest, TheCallerIsCheckedBeforeTheBodyIsRead) {
  using namespace std::chrono_literals;
  auto head = [](const std::string& path, const Headers& headers) {
    std::string text = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: 9000000\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
  };
  const std::vector<std::tuple<std::string, std::string, Headers, int>> refused = {
      {"no token on a staff route", "/provinces", {}, 401},
      {"a deactivated caller", "/provinces", Bearer(*gone_), 401},
      {"staff on an administrator's route", "/user-levels", Bearer(*staff_), 403},
  };
  for (const auto& [what, path, headers, status] : refused) {
    support::RawConnection client(app_->Port(), {.receive_timeout = 5s});
    ASSERT_TRUE(client.Send(head(path, headers)));
    const HttpReply r = client.ReadResponse();
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.Header("Connection"), "close") << what;
    EXPECT_EQ(r.Json().at("success"), false) << what;
  }
  // An admitted caller who asks first is told to go on.
  support::RawConnection client(app_->Port(), {.receive_timeout = 5s});
  const std::string body = R"({"provName":"Admitted","locationId":1,"status":1,"timezone":"WIB"})";
  std::string text = head("/provinces", Bearer(*staff_));
  text.replace(text.find("9000000"), 7, std::to_string(body.size()));
  text.insert(text.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(client.Send(text));
  EXPECT_EQ(client.ReadResponse().status, 100);
  ASSERT_TRUE(client.Send(body));
  const HttpReply created = client.ReadResponse();
  EXPECT_EQ(created.status, 200) << created.body;
}

// Without a staff token only published content exists: unpublished articles, categories and
// files and hidden comments are left out of every list whatever its filters, and a single read
// of one answers as a missing row does. Staff see both.
TEST_F(AccessTest, UnpublishedContentIsSeenByStaffOnly) {
  auto id_of = [](const std::string& sql) {
    return std::string(app_->App().Database().Exec(sql).Get(0, 0));
  };
  const std::string word = support::Unique("launch");
  const std::string by = std::to_string(staff_->id);
  auto category = [&](bool published) {
    return id_of("INSERT INTO article_categories (title, slug, old_category_id, is_publish, is_active, created_by_id) "
                 "VALUES ('" + word + "', '" + word + (published ? "-pub" : "-draft") + "', " +
                 (published ? "7001" : "7002") + ", " + (published ? "true" : "false") + ", true, " + by + ") RETURNING id");
  };
  auto article = [&](bool published) {
    return id_of("INSERT INTO articles (title, slug, old_id, is_publish, is_draft, is_active, created_by_id) VALUES ('" +
                 word + "', '" + word + (published ? "-pub" : "-draft") + "', " + (published ? "8001" : "8002") + ", " +
                 (published ? "true, false" : "false, true") + ", true, " + by + ") RETURNING id");
  };
  const std::string pub_category = category(true), draft_category = category(false);
  const std::string pub_article = article(true), draft_article = article(false);
  auto file = [&](bool published) {
    return id_of("INSERT INTO article_files (article_id, file_name, is_publish, is_active) VALUES (" + pub_article +
                 ", '" + word + ".pdf', " + (published ? "true" : "false") + ", true) RETURNING id");
  };
  auto comment = [&](bool shown) {
    return id_of("INSERT INTO article_comments (article_id, message, is_public, is_active) VALUES (" + pub_article +
                 ", '" + word + "', " + (shown ? "true" : "false") + ", true) RETURNING id");
  };
  const std::string pub_file = file(true), draft_file = file(false);
  const std::string shown_comment = comment(true), hidden_comment = comment(false);

  struct Read {
    std::string path;
    std::string published, unpublished;  // ids a list should hold; for single reads, the ids read
  };
  const std::vector<Read> lists = {
      {"/articles?limit=100", pub_article, draft_article},
      {"/articles?limit=100&isPublish=false", "", draft_article},
      {"/articles?limit=100&isDraft=true", "", draft_article},
      {"/articles?limit=100&createdById=" + by, pub_article, draft_article},
      {"/articles?limit=100&title=" + word, pub_article, draft_article},
      {"/articles?limit=100&q=" + word, pub_article, draft_article},
      {"/article-categories?limit=100", pub_category, draft_category},
      {"/article-categories?limit=100&isPublish=false", "", draft_category},
      {"/article-files?limit=100", pub_file, draft_file},
      {"/article-files?limit=100&articleId=" + pub_article, pub_file, draft_file},
      {"/article-files?limit=100&isPublish=false", "", draft_file},
      {"/article-comments?limit=100", shown_comment, hidden_comment},
      {"/article-comments?limit=100&articleId=" + pub_article, shown_comment, hidden_comment},
      {"/article-comments?limit=100&isPublic=false", "", hidden_comment},
  };
  auto ids = [](const HttpReply& r) {
    std::set<std::string> out;
    const json::value body = r.Json();  // kept while its rows are read
    for (const json::value& row : body.at("data").as_array()) out.insert(std::to_string(row.at("id").as_int64()));
    return out;
  };
  for (const auto& [who, headers] : std::vector<std::pair<std::string, Headers>>{
           {"anonymous", {}}, {"a stranger's forged token", {{"Authorization", "Bearer x.y.z"}}},
           {"staff", Bearer(*staff_)}}) {
    const bool staff = who == "staff";
    for (const Read& read : lists) {
      const HttpReply r = app_->Get(read.path, headers);
      ASSERT_EQ(r.status, 200) << who << " " << read.path << ": " << r.body;
      const std::set<std::string> seen = ids(r);
      if (!read.published.empty()) {
        EXPECT_EQ(seen.count(read.published), 1u) << who << " " << read.path;
      }
      EXPECT_EQ(seen.count(read.unpublished), staff ? 1u : 0u) << who << " " << read.path;
      if (!staff) {
        const json::value body = r.Json();
        const json::value* count = body.at("meta").as_object().if_contains("count");  // left out when 0
        EXPECT_EQ(count ? count->as_int64() : 0, static_cast<int64_t>(seen.size()))
            << who << " " << read.path << ": the count counts what the page may show";
      }
    }
    const std::vector<std::pair<std::string, std::string>> singles = {
        {"/articles/" + pub_article, "/articles/" + draft_article},
        {"/articles/old-id/8001", "/articles/old-id/8002"},
        {"/article-categories/" + pub_category, "/article-categories/" + draft_category},
        {"/article-categories/old/7001", "/article-categories/old/7002"},
        {"/article-categories/slug/" + word + "-pub", "/article-categories/slug/" + word + "-draft"},
        {"/article-files/" + pub_file, "/article-files/" + draft_file},
        {"/article-comments/" + shown_comment, "/article-comments/" + hidden_comment},
    };
    for (const auto& [published, unpublished] : singles) {
      EXPECT_EQ(app_->Get(published, headers).status, 200) << who << " " << published;
      const HttpReply r = app_->Get(unpublished, headers);
      if (staff) {
        EXPECT_EQ(r.status, 200) << who << " " << unpublished << ": " << r.body;
      } else {
        // Exactly what a missing row answers.
        EXPECT_EQ(r.status, 500) << who << " " << unpublished;
        EXPECT_EQ(r.body, R"({"success":false,"code":500,"messages":["record not found"]})") << who << " " << unpublished;
      }
    }
    // Articles of an unpublished category, by its slug, are as unknown as the category itself.
    EXPECT_EQ(app_->Get("/articles?category=" + word + "-draft", headers).status, staff ? 200 : 500) << who;
  }
}

// The public orders a list only by the keys its row declares for the public (each served by an
// index); sortBy naming another column orders the public's list by id in the direction asked, as
// an unknown column does. Staff order by any column.
TEST_F(AccessTest, ThePublicOrdersByIndexedKeysOnly) {
  const std::string word = support::Unique("order");
  // Comments and files are the public's only under a published, active article.
  const std::string article = app_->App().Database().Exec(
      "INSERT INTO articles (title, is_publish, is_active) VALUES ('" + support::Unique("parent") + "', true, true) RETURNING id")
      .Get(0, 0);
  // Each list gets three rows: by id 1 2 3, by its public key 3 1 2, by the other column 2 3 1.
  struct List {
    std::string path;        // filtered to this test's rows
    std::string key, other;  // the public key (none: id only) and a column only staff order by
    std::string insert;      // the three rows: $k and $o stand for each row's key and other value
  };
  const std::vector<std::string> keys = {"2024-01-02", "2024-01-03", "2024-01-01"},
                                 others = {"z", "x", "y"};
  const std::vector<List> lists = {
      {"/articles?title=" + word, "title", "html_description",
       "INSERT INTO articles (title, html_description, is_publish, is_active) VALUES ('" + word +
           "$k', '$o', true, true)"},
      {"/article-categories?title=" + word, "title", "description",
       "INSERT INTO article_categories (title, description, is_publish, is_active) VALUES ('" +
           word + "$k', '$o', true, true)"},
      {"/article-comments?message=" + word, "created_at", "message",
       "INSERT INTO article_comments (article_id, message, created_at, is_public, is_active) VALUES (" + article + ", '" + word +
           "$o', '$k', true, true)"},
      {"/custom-static-pages?title=" + word, "title", "html_body",
       "INSERT INTO custom_static_pages (title, slug, html_body, is_active) VALUES ('" + word +
           "$k', '" + word + "$k', '$o', true)"},
      {"/article-files?fileName=" + word, "", "file_name",
       "INSERT INTO article_files (article_id, file_name, is_publish, is_active) VALUES (" + article + ", '" + word +
           "$o', true, true)"},
  };
  auto ids = [](const HttpReply& r) {
    std::vector<int64_t> out;
    const json::value body = r.Json();
    for (const json::value& row : body.at("data").as_array())
      out.push_back(row.at("id").as_int64());
    return out;
  };
  for (const List& list : lists) {
    std::vector<int64_t> made;  // by id
    for (size_t i = 0; i < 3; ++i) {
      std::string sql = list.insert;
      for (auto [mark, value] : {std::pair{"$k", keys[i]}, std::pair{"$o", others[i]}})
        for (size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark))
          sql.replace(at, 2, value);
      made.push_back(std::stoll(app_->App().Database().Exec(sql + " RETURNING id").Get(0, 0)));
    }
    const std::vector<int64_t> by_id = made, by_key = {made[2], made[0], made[1]},
                               by_other = {made[1], made[2], made[0]};
    const std::vector<int64_t> by_id_down(by_id.rbegin(), by_id.rend());
    auto order = [&](const std::string& column, const std::string& direction, const Headers& as) {
      const HttpReply r = app_->Get(list.path + "&sortBy=" + column + "&sort=" + direction, as);
      EXPECT_EQ(r.status, 200) << list.path << " " << r.body;
      return ids(r);
    };
    EXPECT_EQ(order(list.other, "asc", {}), by_id) << list.path;
    EXPECT_EQ(order(list.other, "desc", {}), by_id_down) << list.path;
    EXPECT_EQ(order(list.other, "asc", Bearer(*staff_)), by_other) << list.path;
    if (list.key.empty()) continue;
    EXPECT_EQ(order(list.key, "asc", {}), by_key) << list.path;
    EXPECT_EQ(order(list.key, "asc", Bearer(*staff_)), by_key) << list.path;
  }
  // The reply names the order as it was asked for, as it does for an unknown column.
  const HttpReply asked =
      app_->Get("/articles?title=" + word + "&sortBy=html_description&sort=asc");
  EXPECT_EQ(asked.Json().at("meta").at("sortBy"), "html_description");
}

// A draft is an article that is unpublished or inactive: for the public its comments, files,
// links and thumbnail do not exist, whatever their own flags say, and the viewers answer for its
// bytes exactly as for a name that does not exist. Staff see them all.
TEST_F(AccessTest, ADraftsChildrenAndBytesAreSeenByStaffOnly) {
  auto id_of = [](const std::string& sql) {
    return std::string(app_->App().Database().Exec(sql).Get(0, 0));
  };
  const std::string word = support::Unique("draft");
  auto article = [&](const char* published, const char* active) {
    return id_of(
        "INSERT INTO articles (title, slug, is_publish, is_active, created_by_id) VALUES ('" +
        word + "', '" + word + "', " + published + ", " + active + ", " +
        std::to_string(staff_->id) + ") RETURNING id");
  };
  const std::string shown = article("true", "true");
  const std::vector<std::pair<std::string, std::string>> drafts = {
      {"unpublished", article("false", "true")}, {"deleted", article("true", "false")}};
  const std::string category =
      id_of("INSERT INTO article_categories (title, slug, is_publish, is_active) VALUES ('" + word +
            "', '" + word + "', true, true) RETURNING id");
  // Children that are public themselves, and the stored bytes of a file and a thumbnail.
  struct Children {
    std::string comment, file, link, file_name, thumbnail_name;
  };
  auto children = [&](const std::string& article_id) {
    Children c;
    c.comment =
        id_of("INSERT INTO article_comments (article_id, message, is_public, is_active) VALUES (" +
              article_id + ", '" + word + "', true, true) RETURNING id");
    c.link =
        id_of("INSERT INTO article_category_details (article_id, category_id, is_active) VALUES (" +
              article_id + ", " + category + ", true) RETURNING id");
    const HttpReply file = support::MultipartRequest(
        app_->Port(), "POST", "/article-files/" + article_id,
        {{"files", word + ".txt", "bytes of " + article_id, "text/plain"}}, Bearer(*staff_));
    EXPECT_EQ(file.status, 200) << file.body;
    c.file = id_of("UPDATE article_files SET is_publish = true WHERE article_id = " + article_id +
                   " RETURNING id");
    c.file_name = id_of("SELECT file_name FROM article_files WHERE id = " + c.file);
    const HttpReply thumbnail = support::MultipartRequest(
        app_->Port(), "POST", "/articles/thumbnail/" + article_id,
        {{"files", word + ".png", "thumb of " + article_id, "image/png"}}, Bearer(*staff_));
    EXPECT_EQ(thumbnail.status, 200) << thumbnail.body;
    c.thumbnail_name = id_of("SELECT thumbnail_name FROM articles WHERE id = " + article_id);
    return c;
  };
  auto listed = [](const std::string& path, const std::string& id, const Headers& headers) {
    const HttpReply r = app_->Get(path, headers);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    const json::value body = r.Json();
    for (const json::value& row : body.at("data").as_array())
      if (std::to_string(row.at("id").as_int64()) == id) return true;
    return false;
  };
  // What a name or id that exists nowhere is answered.
  const HttpReply missing_file = app_->Get("/article-files/viewer/no-such-" + word + ".txt");
  const HttpReply missing_thumbnail =
      app_->Get("/articles/thumbnail/viewer/no-such-" + word + ".png");
  const HttpReply missing_row = app_->Get("/article-comments/999999");

  const Children of_shown = children(shown);
  for (const auto& [what, draft] : drafts) {
    const Children c = children(draft);
    for (const auto& [who, headers] : std::vector<std::pair<std::string, Headers>>{
             {"the public", {}}, {"staff", Bearer(*staff_)}}) {
      SCOPED_TRACE(what + " article, read by " + who);
      const bool staff = who == "staff";
      EXPECT_EQ(listed("/article-comments?limit=100&articleId=" + draft, c.comment, headers),
                staff);
      EXPECT_TRUE(
          listed("/article-comments?limit=100&articleId=" + shown, of_shown.comment, headers));
      EXPECT_EQ(listed("/article-files?limit=100&articleId=" + draft, c.file, headers), staff);
      EXPECT_TRUE(listed("/article-files?limit=100&articleId=" + shown, of_shown.file, headers));
      EXPECT_EQ(listed("/article-category-details?limit=1000", c.link, headers), staff);
      EXPECT_TRUE(listed("/article-category-details?limit=1000", of_shown.link, headers));
      const std::vector<std::pair<std::string, const HttpReply*>> singles = {
          {"/article-comments/" + c.comment, &missing_row},
          {"/article-files/" + c.file, &missing_row},
          {"/article-category-details/" + c.link, &missing_row},
          {"/article-files/viewer/" + c.file_name, &missing_file},
          {"/articles/thumbnail/viewer/" + c.thumbnail_name, &missing_thumbnail},
      };
      for (const auto& [path, missing] : singles) {
        const HttpReply r = app_->Get(path, headers);
        if (staff) {
          EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        } else {
          EXPECT_EQ(r.status, missing->status) << path;
          EXPECT_EQ(r.body, missing->body) << path;
        }
      }
      if (staff) {
        EXPECT_EQ(app_->Get("/article-files/viewer/" + c.file_name, headers).body,
                  "bytes of " + draft);
      }
    }
  }
  // The published article's bytes are everyone's.
  EXPECT_EQ(app_->Get("/article-files/viewer/" + of_shown.file_name).body, "bytes of " + shown);
  EXPECT_EQ(app_->Get("/articles/thumbnail/viewer/" + of_shown.thumbnail_name).body,
            "thumb of " + shown);

  // An unpublished category's thumbnail, likewise.
  const std::string hidden =
      id_of("INSERT INTO article_categories (title, slug, is_publish, is_active) VALUES ('" + word +
            "', '" + word + "-hidden', false, true) RETURNING id");
  ASSERT_EQ(support::MultipartRequest(app_->Port(), "POST", "/article-categories/thumbnail/" + hidden,
                                      {{"files", word + ".png", "category picture", "image/png"}},
                                      Bearer(*staff_))
                .status,
            200);
  const std::string viewer = "/article-categories/thumbnail/viewer/";
  const HttpReply missing_category = app_->Get(viewer + "999999");
  const HttpReply refused = app_->Get(viewer + hidden);
  EXPECT_EQ(refused.status, missing_category.status);
  EXPECT_EQ(refused.body, missing_category.body);
  EXPECT_EQ(app_->Get(viewer + hidden, Bearer(*staff_)).body, "category picture");
}

// Who did it is the caller, whatever the body says.
TEST_F(AccessTest, AuthorsUploadersAndVisitorsAreTheCaller) {
  const json::object forged{{"createdById", admin_->id}, {"userId", admin_->id}};
  json::object category{{"title", "Forged"}, {"description", "d"}, {"statusId", 1}};
  for (const auto& [k, v] : forged) category[k] = v;
  const HttpReply made_category = app_->Post("/article-categories", category, Bearer(*staff_));
  ASSERT_EQ(made_category.status, 200) << made_category.body;
  EXPECT_EQ(made_category.Json().at("data").at("created_by_id"), staff_->id);
  const std::string category_id =
      std::to_string(made_category.Json().at("data").at("id").as_int64());

  json::object article{{"title", "Forged"},
                       {"slug", support::Unique("forged")},
                       {"description", "d"},
                       {"htmlDescription", "<p>d</p>"},
                       {"categoryIds", category_id},
                       {"typeId", 1},
                       {"tags", "t"}};
  for (const auto& [k, v] : forged) article[k] = v;
  const HttpReply made = app_->Post("/articles", article, Bearer(*staff_));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Json().at("data").at("created_by_id"), staff_->id);
  const std::string article_id = std::to_string(made.Json().at("data").at("id").as_int64());
  article["title"] = "Forged again";
  EXPECT_EQ(app_->Put("/articles/" + article_id, article, Bearer(*admin_)).status, 200);
  auto stored = [](const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Get(0, 0) ? std::string(r.Get(0, 0)) : std::string("NULL");
  };
  EXPECT_EQ(stored("SELECT created_by_id FROM articles WHERE id = " + article_id),
            std::to_string(staff_->id))
      << "an update keeps the creator";

  const HttpReply uploaded =
      support::MultipartRequest(app_->Port(), "POST", "/article-files/" + article_id,
                                {{"files", "mine.txt", "x", "text/plain"}}, Bearer(*staff_));
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(stored("SELECT created_by_id FROM article_files WHERE article_id = " + article_id),
            std::to_string(staff_->id));

  json::object visit{{"activityTypeId", 1}, {"url", "/forged"}};
  for (const auto& [k, v] : forged) visit[k] = v;
  const HttpReply anonymous = app_->Post("/activity-logs", visit);
  ASSERT_EQ(anonymous.status, 200) << anonymous.body;
  EXPECT_TRUE(anonymous.Json().at("data").at("user_id").is_null());
  const HttpReply signed_in = app_->Post("/activity-logs", visit, Bearer(*staff_));
  EXPECT_EQ(signed_in.Json().at("data").at("user_id"), staff_->id);
}

// Replies that differ by caller are kept per caller and only in the caller's own cache;
// personal data nowhere; the public's reads in shared caches only when configured.
TEST_F(AccessTest, RepliesSayWhoMayKeepThem) {
  auto vary = [](const HttpReply& r) {
    return r.Header("Vary").find("Authorization") != std::string::npos;
  };
  HttpReply r = app_->Get("/article-approvals", Bearer(*staff_));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "private");
  EXPECT_TRUE(vary(r));
  r = app_->Get("/article-approvals");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(vary(r)) << "a refusal is a reply to this caller too";
  for (const char* personal : {"/users/info", "/users?limit=1", "/activity-logs", "/feedbacks"}) {
    r = app_->Get(personal, Bearer(*admin_));
    EXPECT_EQ(r.status, 200) << personal;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << personal;
  }
  r = app_->Get("/articles");
  EXPECT_TRUE(vary(r));
  EXPECT_EQ(r.Header("Cache-Control"), "") << "no shared caching unless configured";
  EXPECT_EQ(app_->Get("/articles", Bearer(*staff_)).Header("Cache-Control"), "private");

  // With a public max-age and a viewer Cache-Control configured, on the same database.
  config::Config cfg = *cfg_;
  cfg.app.public_max_age = 30;
  cfg.minio.viewer_cache_control = "public, max-age=86400";
  const support::TestApp cached(cfg, {});
  r = cached.Get("/articles");
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=30");
  EXPECT_TRUE(vary(r));
  EXPECT_EQ(cached.Get("/articles", Bearer(*staff_)).Header("Cache-Control"), "private");
  EXPECT_EQ(cached.Get("/articles", {{"Authorization", "Bearer x.y.z"}}).Header("Cache-Control"),
            "private")
      << "a reply to a request with a token is never put in a shared cache";
  r = cached.Get("/provinces");
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=30");
  EXPECT_FALSE(vary(r)) << "the same for everyone";
  EXPECT_EQ(cached.Get("/users/info").Header("Cache-Control"), "no-store");
  // A viewer keeps its configured value for the public, and the caller's cache alone for staff.
  const std::string article = std::string(
      app_->App()
          .Database()
          .Exec("INSERT INTO articles (title, is_publish) VALUES ('kept', true) RETURNING id")
          .Get(0, 0));
  ASSERT_EQ(
      support::MultipartRequest(cached.Port(), "POST", "/articles/thumbnail/" + article,
                                {{"files", "kept.png", "picture", "image/png"}}, Bearer(*staff_))
          .status,
      200);
  const std::string thumbnail =
      "/articles/thumbnail/viewer/" +
      std::string(app_->App()
                      .Database()
                      .Exec("SELECT thumbnail_name FROM articles WHERE id = " + article)
                      .Get(0, 0));
  for (const auto& [headers, kept] : std::vector<std::pair<Headers, std::string>>{
           {{}, "public, max-age=86400"}, {Bearer(*staff_), "private"}}) {
    r = cached.Get(thumbnail, headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), kept);
    EXPECT_TRUE(vary(r));
  }
}

// Claims signed by the realm's active key through the identity stand-in's test hook.
std::string SignClaims(const config::KeycloakSettings& keycloak, const json::object& claims) {
  const identity::KeycloakConfig client(keycloak);
  const std::string admin(client.Login(keycloak.admin_username, keycloak.admin_password).at("access_token").as_string());
  const auto port = static_cast<uint16_t>(std::stoi(keycloak.endpoint.substr(keycloak.endpoint.rfind(':') + 1)));
  const HttpReply r = support::Request(port, "POST", "/test/realms/" + keycloak.realm + "/sign",
                                       json::serialize(json::object{{"payload", claims}}),
                                       {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? std::string(r.Json().at("token").as_string()) : std::string();
}

// A token is verified once and then remembered until it expires: it keeps working on a staff
// route and on /users/info, is refused once expired although it was remembered, and any
// change to its text makes a token of its own that must pass the whole check.
TEST_F(AccessTest, ARememberedTokenAnswersOnlyWhileItIsCurrent) {
  const identity::KeycloakConfig client(cfg_->keycloak);
  json::object claims = client.VerifyToken(staff_->token);
  const std::string admin_subject(client.VerifyToken(admin_->token).at("sub").as_string());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t expires = now + 8;  // room for the calls below on a busy machine
  claims["iat"] = now;
  claims["exp"] = expires;
  const std::string token = SignClaims(cfg_->keycloak, claims);
  ASSERT_FALSE(token.empty());

  auto staff_route = [](const std::string& t) { return Call("GET", "/users?limit=1", {{"Authorization", "Bearer " + t}}).status; };
  auto info = [](const std::string& t) { return app_->Get("/users/info", {{"Authorization", "Bearer " + t}}).Json().at("data"); };
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(staff_route(token), 200) << "call " << call;
    const json::value caller = info(token);
    ASSERT_TRUE(caller.is_object()) << "call " << call;
    EXPECT_EQ(std::string(caller.at("username").as_string()), staff_->username) << "call " << call;
  }

  // Another subject with the remembered token's signature, and a signature changed inside.
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  json::object other = claims;
  other["sub"] = admin_subject;
  std::string resigned = token;
  char& inside = resigned[dot2 + 20];
  inside = inside == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> tampered = {
      {"claims changed", token.substr(0, dot1 + 1) + base::Base64UrlEncode(json::serialize(other)) + token.substr(dot2)},
      {"signature changed", resigned},
  };
  for (const auto& [what, t] : tampered) {
    EXPECT_EQ(staff_route(t), 401) << what;
    EXPECT_TRUE(info(t).is_null()) << what;
  }

  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(expires)) +
                                std::chrono::milliseconds(100));
  EXPECT_EQ(staff_route(token), 401);
  EXPECT_TRUE(info(token).is_null());
  // The account itself still signs in as before.
  EXPECT_EQ(staff_route(staff_->token), 200);
}

// A fresh installation with the checks on is opened through the API alone: the first level,
// then the first administrator, who signs in; from then on both writes need an administrator.
TEST(FirstRun, AnEmptyDatabaseReachesASignedInAdministratorThroughTheApi) {
  const config::Config cfg = EnforcingConfig();
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  const json::object level{{"name", "Head Office"}, {"aliasName", "head-office"}, {"levelNumber", 1}};
  const HttpReply made_level = app.Post("/user-levels", level);
  ASSERT_EQ(made_level.status, 200) << made_level.body;
  const int64_t level_id = made_level.Json().at("data").at("id").as_int64();

  const support::Account admin = support::CreateAccount(app, static_cast<int>(level_id), /*role=*/1, "First Admin");
  ASSERT_FALSE(admin.token.empty());
  const HttpReply info = app.Get("/users/info", admin.Bearer());
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.Json().at("data").at("username"), json::string(admin.username));
  EXPECT_EQ(info.Json().at("data").at("userRoleId"), 1);
  EXPECT_EQ(app.Get("/users", admin.Bearer()).status, 200);

  // The door closes behind the first user.
  EXPECT_EQ(app.Post("/user-levels", level).status, 401);
  EXPECT_EQ(app.Post("/users", json::object{{"username", support::Unique("late")}}).status, 401);
  EXPECT_EQ(app.Post("/user-roles", json::object{{"name", "Editor"}}).status, 401);
  EXPECT_EQ(app.Post("/user-levels", level, admin.Bearer()).status, 200);
}

// Twenty first users at once on an empty database: one administrator and one identity account;
// the others are refused as any anonymous caller is once a user exists.
TEST(FirstRun, OfConcurrentFirstUsersExactlyOneIsMade) {
  const config::Config cfg = EnforcingConfig();
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  ASSERT_EQ(app.Post("/user-levels",
                     json::object{{"name", "Head"}, {"aliasName", "head"}, {"levelNumber", 1}})
                .status,
            200);
  const std::string prefix = support::Unique("race");
  constexpr int kCallers = 20;
  std::vector<HttpReply> replies(kCallers);
  {
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        const std::string name = prefix + "x" + std::to_string(i);
        start.arrive_and_wait();
        replies[i] = app.Post("/users", json::object{{"username", name},
                                                     {"email", name + "@example.com"},
                                                     {"fullname", "Racer"},
                                                     {"userLevelId", 1},
                                                     {"userRoleId", 1},
                                                     {"password", "Pw-" + name}});
      });
    }
    for (std::thread& t : callers) t.join();
  }
  int made = 0;
  for (const HttpReply& r : replies) {
    if (r.status == 200) {
      ++made;
    } else {
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(
          r.body,
          R"({"success":false,"code":401,"messages":["Unauthorized: this route needs the bearer token of an active user"]})");
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_STREQ(app.App().Database().Exec("SELECT count(*) FROM users").Get(0, 0), "1");
  // The identity server keeps the winner's account alone.
  const identity::KeycloakConfig client(cfg.keycloak);
  const std::string admin(client.Login(cfg.keycloak.admin_username, cfg.keycloak.admin_password)
                              .at("access_token")
                              .as_string());
  const auto port = static_cast<uint16_t>(
      std::stoi(cfg.keycloak.endpoint.substr(cfg.keycloak.endpoint.rfind(':') + 1)));
  const HttpReply accounts = support::Request(
      port, "GET", "/admin/realms/" + cfg.keycloak.realm + "/users/count?search=" + prefix, "",
      {{"Authorization", "Bearer " + admin}});
  EXPECT_EQ(accounts.body, "1");
  // And the first level can no longer be made without a token.
  EXPECT_EQ(app.Post("/user-levels",
                     json::object{{"name", "Late"}, {"aliasName", "late"}, {"levelNumber", 2}})
                .status,
            401);
}

// With the policy's options on, staff change only what they created, and nobody decides on their
// own work; the document says which routes are bound by which.
TEST(AccessOptions, OwnRecordsOnlyAndNoSelfApproval) {
  config::Config cfg = EnforcingConfig();
  cfg.auth.own_records_only = true;
  cfg.auth.no_self_approval = true;
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  support::Sql(cfg,
               "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
               "('Head', 'head', 1, true)");
  const support::Account admin = support::CreateAccount(app, 1, 1, "Admin");
  const support::Account author = support::CreateAccount(app, 1, 2, "Author", admin.Bearer());
  const support::Account other = support::CreateAccount(app, 1, 2, "Other", admin.Bearer());
  const HttpReply category = app.Post(
      "/article-categories", json::object{{"title", "News"}, {"description", "d"}, {"statusId", 1}},
      author.Bearer());
  ASSERT_EQ(category.status, 200) << category.body;
  const std::string category_id = std::to_string(category.Json().at("data").at("id").as_int64());
  json::object article{{"title", "Mine"},
                       {"slug", "mine"},
                       {"description", "d"},
                       {"htmlDescription", "<p>d</p>"},
                       {"categoryIds", category_id},
                       {"typeId", 1},
                       {"tags", "t"}};
  const HttpReply made = app.Post("/articles", article, author.Bearer());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = std::to_string(made.Json().at("data").at("id").as_int64());
  const std::string not_owner =
      R"({"success":false,"code":403,"messages":["Forbidden: staff may change only the records they created"]})";
  const std::string own_work =
      R"({"success":false,"code":403,"messages":["Forbidden: the author of this work may not decide on it"]})";

  HttpReply r = app.Put("/articles/" + id, article, other.Bearer());
  EXPECT_EQ(r.body, not_owner);
  EXPECT_EQ(app.Delete("/article-categories/" + category_id, other.Bearer()).body, not_owner);
  EXPECT_EQ(app.Put("/articles/" + id, article, author.Bearer()).status, 200);
  EXPECT_EQ(app.Put("/articles/" + id, article, admin.Bearer()).status, 200)
      << "administrators change any record";

  const json::object approve{{"articleId", std::stoi(id)}, {"statusId", 2}, {"message", "ok"}};
  EXPECT_EQ(app.Post("/article-approvals", approve, author.Bearer()).body, own_work);
  json::object publish = article;
  publish["isPublish"] = true;
  EXPECT_EQ(app.Put("/articles/" + id, publish, author.Bearer()).body, own_work);
  EXPECT_EQ(app.Post("/article-approvals", approve, other.Bearer()).status, 200);
  EXPECT_STREQ(
      app.App().Database().Exec("SELECT is_publish::text FROM articles WHERE id = " + id).Get(0, 0),
      "true");

  const json::value doc = app.Get("/swagger/doc.json").Json();
  const json::value& put = doc.at("paths").at("/articles/{id}").at("put");
  EXPECT_EQ(put.at("x-access").at("ownRecordsOnly"), true);
  EXPECT_EQ(put.at("x-access").at("selfApproval"), false);
  EXPECT_NE(std::string(put.at("description").as_string()).find("own-records-only"),
            std::string::npos);
  EXPECT_EQ(doc.at("paths").at("/users").at("get").at("x-access").at("personalData"), true);
}

TEST(AccessSwitch, EnforceFalseLeavesEveryRouteOpen) {
  config::Config cfg = EnforcingConfig();
  cfg.auth.enforce = false;
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  EXPECT_EQ(app.Get("/users").status, 200);
  EXPECT_EQ(app.Post("/provinces", json::object{{"provName", "P"}, {"locationId", 1}, {"status", 1},
                                                {"timezone", "WIB"}})
                .status,
            200);
}

}  // namespace
