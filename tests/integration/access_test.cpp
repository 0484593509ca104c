// Who may call what: every route's access rule, checked against each kind of caller from the
// route table itself, the first run, and the account takeover that the rules close.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "platform/base/base64url.h"
#include "modules/users/paseto.h"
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
    for (const auto& [caller, headers] : callers) {
      const HttpReply r = Call(op.method, path, headers);
      const int expected = refusal(op.access(), caller);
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
       "INSERT INTO article_comments (message, created_at, is_public, is_active) VALUES ('" + word +
           "$o', '$k', true, true)"},
      {"/custom-static-pages?title=" + word, "title", "html_body",
       "INSERT INTO custom_static_pages (title, slug, html_body, is_active) VALUES ('" + word +
           "$k', '" + word + "$k', '$o', true)"},
      {"/article-files?fileName=" + word, "", "file_name",
       "INSERT INTO article_files (file_name, is_publish, is_active) VALUES ('" + word +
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
