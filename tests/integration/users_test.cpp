// Users end to end against PostgreSQL, the identity stand-in and maildev: accounts, the
// caller's identity, sign-in (also with the PASETO token), one-time codes and password flows.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "platform/base/base64url.h"
#include "modules/users/paseto.h"
#include "platform/identity/identity.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

constexpr uint16_t kMailApiPort = 1080;  // maildev's REST API (scripts/stack.d/40-mail.sh)

std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 0; i < 12; ++i) out += kHex[rng() % 16];
  return out;
}

std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }

Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The mails maildev received for `address`, waiting briefly for `count` of them.
json::array MailsTo(const std::string& address, size_t count = 1) {
  json::array mails;
  for (int i = 0; i < 50; ++i) {
    auto r = support::Request(kMailApiPort, "GET", "/api/email?to.address=" + address);
    if (r.status == 200) mails = r.Json().as_array();
    if (mails.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return mails;
}

// The code in bold of the `index`-th mail to `address`.
std::string CodeIn(const std::string& address, size_t index = 0) {
  const json::array mails = MailsTo(address, index + 1);
  if (mails.size() <= index) return "(no mail)";
  const std::string html(mails.at(index).at("html").as_string());
  std::smatch m;
  return std::regex_search(html, m, std::regex("<b>([0-9]+)</b>")) ? m[1].str() : "(no code)";
}

class UsersTest : public ::testing::Test {
 protected:
  struct Account {
    int64_t id = 0;
    std::string username, email, password, keycloak_id;
  };

  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                 "('Head Office', 'head-office', 1, true), ('Branch', 'branch', 2, true)");
    keycloak_ = new identity::KeycloakConfig(cfg_->keycloak);
  }
  static void TearDownTestSuite() {
    delete keycloak_;
    delete app_;
    delete cfg_;
  }

  static json::value Data(const HttpReply& r) { return r.Json().at("data"); }

  static json::object NewUserBody(const std::string& prefix = "user") {
    const std::string username = Unique(prefix);
    return {{"username", username},
            {"email", username + "@example.com"},
            {"fullname", "Budi Santoso"},
            {"userLevelId", 2},
            {"userRoleId", 3},
            {"password", "Pw-" + Unique("")}};
  }
  static Account Create(json::object body = NewUserBody(), const Headers& headers = {}) {
    auto r = app_->Post("/users", body, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    const json::object stored = Data(r).as_object();
    return {stored.at("id").as_int64(), S(body.at("username")), S(body.at("email")),
            S(body.at("password")), S(stored.at("keycloak_id"))};
  }
  static json::object SignIn(const Account& a) {
    auto r = app_->Post("/users/login", {{"username", a.username}, {"password", a.password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Data(r).as_object() : json::object{};
  }
  static std::string AccessToken(const Account& a) { return S(SignIn(a).at("access_token")); }
  // One number read from the test database.
  static int64_t Count(const std::string& query, const std::string& value) {
    const db::Result r = app_->App().Database().Exec(query, db::MakeParams(value));
    return r.Rows() == 1 ? std::strtoll(r.Get(0, 0), nullptr, 10) : -1;
  }
  static int64_t UsersNamed(const std::string& username) {
    return Count("SELECT count(*) FROM users WHERE username = $1", username);
  }
  // A call to the stand-in with the administrative token.
  static HttpReply StandIn(const std::string& method, const std::string& path,
                           const json::value& body = nullptr) {
    const std::string admin(
        keycloak_->Login(cfg_->keycloak.admin_username, cfg_->keycloak.admin_password)
            .at("access_token")
            .as_string());
    const std::string& endpoint = cfg_->keycloak.endpoint;
    const auto port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    return support::Request(
        port, method, path, body.is_null() ? "" : json::serialize(body),
        {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}});
  }

  // Claims signed by the realm's active key through the stand-in's test hook.
  static std::string SignClaims(const json::object& payload) {
    auto r = StandIn("POST", "/test/realms/" + cfg_->keycloak.realm + "/sign",
                     json::object{{"payload", payload}});
    EXPECT_EQ(r.status, 200) << r.body;
    return S(r.Json().at("token"));
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static identity::KeycloakConfig* keycloak_;
};
config::Config* UsersTest::cfg_ = nullptr;
support::TestApp* UsersTest::app_ = nullptr;
identity::KeycloakConfig* UsersTest::keycloak_ = nullptr;

TEST_F(UsersTest, CreateStoresTheAccountAndTheRowThatSignsInAtOnce) {
  json::object body = NewUserBody();
  body["phoneNumber"] = "0812";
  auto r = app_->Post("/users", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Users successfully created");
  const json::object stored = Data(r).as_object();
  EXPECT_EQ(stored.at("username"), body.at("username"));
  EXPECT_EQ(stored.at("phone_number"), "0812");
  EXPECT_EQ(stored.at("user_level_id"), 2);
  EXPECT_EQ(stored.at("status_id"), 1);
  EXPECT_EQ(stored.at("is_active"), true);
  EXPECT_EQ(stored.at("is_email_updated"), false);
  EXPECT_TRUE(stored.at("created_by_id").is_null());
  EXPECT_TRUE(stored.at("temp_password").is_null());
  EXPECT_TRUE(stored.at("user_levels").is_null());
  EXPECT_FALSE(S(stored.at("keycloak_id")).empty());
  EXPECT_FALSE(stored.contains("password"));

  // The password is the identity server's: it signs in at once.
  auto login = app_->Post("/users/login",
                          {{"username", body.at("username")}, {"password", body.at("password")}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(Message(login), "Users successfully login");
  EXPECT_TRUE(Data(login).as_object().contains("refresh_token"));

  // Created with the first user's token: the creator is recorded.
  const std::string token = S(Data(login).at("access_token"));
  const Account second = Create(NewUserBody(), Bearer(token));
  auto read = Data(app_->Get("/users/detail/" + std::to_string(second.id))).as_object();
  EXPECT_EQ(read.at("createdById"), stored.at("id"));
  EXPECT_EQ(read.at("userLevelGroup"), "branch");
  EXPECT_EQ(S(read.at("keycloakId")), second.keycloak_id);

  // A header that names nobody creates nothing, locally or in the realm.
  json::object third = NewUserBody();
  auto refused = app_->Post("/users", third, Bearer("not-a-token"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(UsersNamed(S(third.at("username"))), 0);
  EXPECT_EQ(app_->Post("/users", third).status, 200);  // the username was never taken

  auto invalid = app_->Post("/users", {{"username", "Upper"}, {"email", "not-an-address"}});
  EXPECT_EQ(invalid.status, 422);
  const json::object fields = invalid.Json().at("messages").at(0).as_object();
  for (const char* f : {"Username", "Email", "Fullname", "UserLevelId", "UserRoleId", "Password"})
    EXPECT_TRUE(fields.contains(f)) << f;
}

TEST_F(UsersTest, RefusedCreationsLeaveNeitherRowNorAccount) {
  const Account first = Create();

  // The realm refuses a username it holds; nothing is stored.
  json::object duplicate = NewUserBody();
  duplicate["username"] = first.username;
  auto r = app_->Post("/users", duplicate);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "Oh no!, failed to create user :(");
  EXPECT_EQ(UsersNamed(first.username), 1);

  // An unknown level fails at the insert; the account made just before is removed again, so
  // the same person can be created once the level is right.
  json::object unknown_level = NewUserBody();
  unknown_level["userLevelId"] = 999;
  r = app_->Post("/users", unknown_level);
  EXPECT_EQ(r.status, 500);
  // The database's refusal (a constraint's name) stays in the log; the reply names a request id.
  EXPECT_EQ(Message(r).rfind("Internal Server Error (request id ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("foreign key"), std::string::npos) << r.body;
  EXPECT_EQ(UsersNamed(S(unknown_level.at("username"))), 0);
  EXPECT_EQ(app_->Post("/users/login", {{"username", unknown_level.at("username")},
                                        {"password", unknown_level.at("password")}})
                .status,
            401);
  unknown_level["userLevelId"] = 1;
  EXPECT_EQ(app_->Post("/users", unknown_level).status, 200);
}

// Both name fields of the realm hold the full name, so a name the identity server's user profile
// refuses fails the creation with the usual message, and the warning says which field and why.
TEST_F(UsersTest, NamesTheRealmRefusesFailWithTheReasonLogged) {
  struct Case {
    const char* what;
    std::string field, value, reason;
  };
  const std::vector<Case> refused = {
      {"prohibited character", "fullname", "Budi (Sales)",
       "firstName: error-person-name-invalid-character, lastName: error-person-name-invalid-character"},
      {"name over 255 characters", "fullname", std::string(256, 'N'),
       "firstName: error-invalid-length-too-long, lastName: error-invalid-length-too-long"},
      {"username under 3 characters", "username", "ab", "username: error-invalid-length"},
  };
  for (const auto& c : refused) {
    json::object body = NewUserBody();
    body[c.field] = c.value;
    support::LogCapture capture;
    logging::SetMinimumLevel(logging::Level::kWarn);
    auto r = app_->Post("/users", body);
    logging::SetMinimumLevel(logging::Level::kDisabled);
    EXPECT_EQ(r.status, 500) << c.what;
    EXPECT_EQ(Message(r), "Oh no!, failed to create user :(") << c.what;
    EXPECT_EQ(UsersNamed(S(body.at("username"))), 0) << c.what;
    EXPECT_TRUE(capture.Contains("identity server refused to create an account")) << c.what;
    EXPECT_TRUE(capture.Contains(c.reason)) << c.what;
    EXPECT_FALSE(capture.Contains(S(body.at("password")))) << c.what;
  }

  // An update to such a name fails with the server's reason, before the row changes.
  const Account a = Create();
  json::object update = NewUserBody();
  update["username"] = a.username;
  update["email"] = a.email;
  update["fullname"] = "Budi <Admin>";
  auto r = app_->Put("/users/" + std::to_string(a.id), update);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r),
            "firstName: error-person-name-invalid-character, lastName: error-person-name-invalid-character");
  EXPECT_EQ(S(Data(app_->Get("/users/detail/" + std::to_string(a.id))).at("fullname")), "Budi Santoso");
}

TEST_F(UsersTest, ListFiltersUpdateAndDeactivation) {
  const std::string tag = Unique("");
  json::object a = NewUserBody("ab" + tag);
  a["fullname"] = "Siti Aminah " + tag;
  a["workType"] = "sales";
  a["identityGroup"] = "g1";
  json::object b = NewUserBody("cd" + tag);
  b["fullname"] = "Rudi " + tag;
  b["workType"] = "sales";
  b["userRoleId"] = 7;
  const Account ua = Create(a), ub = Create(b);

  auto count = [&](const std::string& query) {
    auto r = app_->Get("/users?limit=100&" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value reply = r.Json();
    const json::value* n = reply.at("meta").as_object().if_contains("count");  // 0 is left out
    return n ? n->as_int64() : 0;
  };
  EXPECT_EQ(count("username=" + tag.substr(2, 6)), 2);    // anywhere inside the name
  EXPECT_EQ(count("username=AB" + tag.substr(0, 4)), 1);  // in any case
  EXPECT_EQ(count("fullname=siti%20AMINAH%20" + tag), 1);
  EXPECT_EQ(count("email=" + ua.email), 1);  // exact address only
  EXPECT_EQ(count("email=" + ua.email.substr(1)), 0);
  EXPECT_EQ(count("fullname=" + tag + "&workType=sales"), 2);
  EXPECT_EQ(count("fullname=" + tag + "&workType=Sales"), 0);
  EXPECT_EQ(count("fullname=" + tag + "&userRoleId=7"), 1);
  EXPECT_EQ(count("fullname=" + tag + "&userRoleId=seven"), 2);  // not a number: no filter
  EXPECT_EQ(count("fullname=" + tag + "&identityGroup=g1"), 1);
  auto list = app_->Get("/users?fullname=" + tag + "&sortBy=username&sort=desc");
  EXPECT_EQ(S(Data(list).at(0).at("username")), ub.username);
  EXPECT_EQ(Data(list).at(0).at("userLevelGroup"), "branch");
  EXPECT_EQ(Message(list), "Users list successfully retrieved");

  // Update: the realm's names and address follow; absent optional fields become null.
  const std::string email = Unique("new") + "@example.com";
  auto r = app_->Put("/users/" + std::to_string(ua.id), {{"username", ua.username},
                                                         {"email", email},
                                                         {"fullname", "Siti Baru " + tag},
                                                         {"userLevelId", 1},
                                                         {"userRoleId", 3},
                                                         {"statusId", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Users successfully updated");
  auto read = Data(app_->Get("/users/username/" + ua.username)).as_object();
  EXPECT_EQ(S(read.at("email")), email);
  EXPECT_EQ(S(read.at("fullname")), "Siti Baru " + tag);
  EXPECT_TRUE(read.at("workType").is_null());
  EXPECT_EQ(read.at("statusId"), 2);
  EXPECT_EQ(read.at("userLevelGroup"), "head-office");
  EXPECT_EQ(S(read.at("keycloakId")), ua.keycloak_id);
  const json::object account =
      StandIn("GET", "/admin/realms/" + cfg_->keycloak.realm + "/users/" + ua.keycloak_id)
          .Json()
          .as_object();
  EXPECT_EQ(S(account.at("email")), email);
  EXPECT_EQ(S(account.at("firstName")), "Siti Baru " + tag);
  EXPECT_EQ(S(account.at("username")), ua.username);
  EXPECT_EQ(app_->Put("/users/999999", {{"username", "x"},
                                        {"email", "x@example.com"},
                                        {"fullname", "X"},
                                        {"userLevelId", 1},
                                        {"userRoleId", 1}})
                .status,
            500);

  // Deactivation hides the user from the list, not from the reads, and not from sign-in.
  r = app_->Delete("/users/" + std::to_string(ub.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Users successfully deleted");
  EXPECT_EQ(count("fullname=" + tag), 1);
  EXPECT_EQ(Data(app_->Get("/users/detail/" + std::to_string(ub.id))).at("isActive"), false);
  EXPECT_EQ(Data(app_->Get("/users/username/" + ub.username)).at("isActive"), false);
  EXPECT_EQ(
      app_->Post("/users/login", {{"username", ub.username}, {"password", ub.password}}).status,
      200);
  auto pareto =
      app_->Post("/users/pareto-login", {{"username", ub.username}, {"password", ub.password}});
  EXPECT_EQ(pareto.status, 200) << pareto.body;
  EXPECT_EQ(S(Data(app_->Get("/users/info", Bearer(AccessToken(ub)))).at("username")), ub.username);

  EXPECT_EQ(Message(app_->Get("/users/detail/999999")), "record not found");
  EXPECT_EQ(app_->Get("/users/detail/abc").status, 500);
  EXPECT_EQ(app_->Delete("/users/999999").status, 500);
}

TEST_F(UsersTest, CallerIsResolvedOnlyFromAGenuineCurrentToken) {
  const Account a = Create();
  const std::string token = AccessToken(a);

  // Bearer prefix, or the token alone.
  for (const std::string& header : {"Bearer " + token, token}) {
    auto r = app_->Get("/users/info", {{"Authorization", header}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "Users successfully retrieve");
    EXPECT_EQ(S(Data(r).at("username")), a.username);
    EXPECT_EQ(Data(r).at("userLevelGroup"), "branch");
  }

  // Claims altered after signing, an expired token, another subject, a prefix in another case.
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  json::object claims = keycloak_->VerifyToken(token);
  json::object expired = claims;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  expired["iat"] = now - 600;
  expired["exp"] = now - 60;
  json::object stranger = claims;
  stranger["sub"] = "no-such-account";
  json::object no_sub = claims;
  no_sub.erase("sub");
  const std::string forged = token.substr(0, dot1 + 1) +
                             base::Base64UrlEncode(json::serialize(stranger)) +
                             token.substr(dot2);
  const std::vector<std::pair<std::string, std::string>> nobody = {
      {"forged claims", "Bearer " + forged},
      {"expired", "Bearer " + SignClaims(expired)},
      {"unknown subject", "Bearer " + SignClaims(stranger)},
      {"no subject", "Bearer " + SignClaims(no_sub)},
      {"lower-case prefix", "bearer " + token},
      {"two spaces", "Bearer  " + token},
      {"prefix alone", "Bearer "},
      {"empty", ""},
  };
  for (const auto& [what, header] : nobody) {
    auto r = app_->Get("/users/info", {{"Authorization", header}});
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_TRUE(Data(r).is_null()) << what;
  }

  // One database statement for a resolved caller; its log event names the user, never the token.
  support::LogCapture capture;
  logging::SetMinimumLevel(logging::Level::kInfo);
  auto& db = app_->App().Database();
  uint64_t before = db.Stats().statements;
  app_->Get("/ping");
  const uint64_t ping_statements = db.Stats().statements - before;
  before = db.Stats().statements;
  app_->Get("/users/info", Bearer(token));
  const uint64_t info_statements = db.Stats().statements - before;
  logging::SetMinimumLevel(logging::Level::kDisabled);
  EXPECT_EQ(info_statements - ping_statements, 1u);
  EXPECT_TRUE(capture.Contains(R"("Service:GetUserInfo":"UserInfo:GetUserInfo")"));
  EXPECT_TRUE(capture.Contains(a.keycloak_id));
  EXPECT_FALSE(capture.Contains(token.substr(dot1 + 1, 40)));
  EXPECT_FALSE(capture.Contains("temp_password"));
  // At info the caller is ids and username; the whole profile is for debug level.
  EXPECT_FALSE(capture.Contains(a.email));
  support::LogCapture debug;
  logging::SetMinimumLevel(logging::Level::kDebug);
  app_->Get("/users/info", Bearer(token));
  logging::SetMinimumLevel(logging::Level::kDisabled);
  EXPECT_TRUE(debug.Contains(a.email));
  EXPECT_FALSE(debug.Contains("temp_password"));
}

TEST_F(UsersTest, SignInRefusalsAndThePasetoToken) {
  const Account a = Create();
  struct Case {
    const char* what;
    json::object body;
  };
  const std::vector<Case> refused = {
      {"wrong password", {{"username", a.username}, {"password", "wrong"}}},
      {"unknown user", {{"username", Unique("nobody")}, {"password", a.password}}},
      {"no password", {{"username", a.username}}},
      {"empty refresh token wins over good credentials",
       {{"username", a.username}, {"password", a.password}, {"refreshToken", ""}}},
  };
  for (const auto& c : refused) {
    auto r = app_->Post("/users/login", c.body);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(Message(r), "Invalid User Credentials") << c.what;
    EXPECT_FALSE(r.Json().as_object().contains("data")) << c.what;
  }
  // A null refresh token is absent.
  EXPECT_EQ(
      app_->Post("/users/login",
                 {{"username", a.username}, {"password", a.password}, {"refreshToken", nullptr}})
          .status,
      200);
  auto refreshed = app_->Post("/users/login", {{"refreshToken", SignIn(a).at("refresh_token")}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;

  // The PASETO token wraps the identity server's tokens.
  auto r = app_->Post("/users/pareto-login", {{"username", a.username}, {"password", a.password}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string pareto = S(Data(r).at("accessToken"));
  const auto key = users::paseto::ParseHexKey(cfg_->app.pareto_key);
  ASSERT_TRUE(key.has_value());
  const json::object claims = json::parse(users::paseto::Decrypt(*key, pareto)).as_object();
  EXPECT_EQ(S(claims.at("sub")), a.keycloak_id);
  EXPECT_EQ(claims.at("iat"), claims.at("nbf"));
  EXPECT_TRUE(records::ParseTimestamp(S(claims.at("exp"))).value() > records::Now());
  const json::object inner = keycloak_->VerifyToken(S(claims.at("access_token")));
  EXPECT_EQ(S(claims.at("jti")), S(inner.at("jti")));
  EXPECT_EQ(S(claims.at("iss")), keycloak_->Issuer());
  EXPECT_FALSE(S(claims.at("refresh_token")).empty());

  // Refresh with it; an altered or expired one is refused with 401, as is a refused inner token.
  auto again = app_->Post("/users/pareto-login", {{"refreshToken", pareto}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(S(Data(again).at("accessToken")), pareto);
  std::string altered = pareto;
  altered[30] = altered[30] == 'x' ? 'y' : 'x';
  EXPECT_EQ(app_->Post("/users/pareto-login", {{"refreshToken", altered}}).status, 401);
  json::object old = claims;
  old["exp"] = "2020-01-01T00:00:00Z";
  auto expired = app_->Post("/users/pareto-login",
                            {{"refreshToken", users::paseto::Encrypt(*key, json::serialize(old))}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(Message(expired), "this token has expired");
  json::object revoked = claims;
  revoked["refresh_token"] = "not-a-refresh-token";
  auto refused_inner =
      app_->Post("/users/pareto-login",
                 {{"refreshToken", users::paseto::Encrypt(*key, json::serialize(revoked))}});
  EXPECT_EQ(refused_inner.status, 401);
  EXPECT_EQ(Message(refused_inner), "Invalid User Credentials");
  EXPECT_EQ(
      app_->Post("/users/pareto-login", {{"username", a.username}, {"password", "wrong"}}).status,
      401);
}

TEST_F(UsersTest, PasswordFlowsWithMailedCodes) {
  support::LogCapture capture;
  logging::SetMinimumLevel(logging::Level::kTrace);
  const Account a = Create();

  // Forgotten password: a mailed link with the account id and an 8-digit code.
  auto r = app_->Post("/users/forgot-password", {{"username", a.username}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Users forgot password has sent");
  const json::array mails = MailsTo(a.email);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(S(mails.at(0).at("subject")), "[LINTARA] Forgot Password");
  std::smatch m;
  const std::string html(mails.at(0).at("html").as_string());
  ASSERT_TRUE(std::regex_search(html, m, std::regex("href='([^']*)'")));
  const std::string link = m[1].str();
  const std::string prefix =
      cfg_->app.frontend_base_url + "/setup-password?userId=" + a.keycloak_id + "&code=";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string code = link.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{8}"))) << code;
  EXPECT_EQ(Message(app_->Post("/users/forgot-password", {{"username", Unique("nobody")}})),
            "record not found");

  auto reset = [&](const std::string& user_id, const std::string& c, const std::string& pw,
                   const std::string& confirm) {
    return app_->Post(
        "/users/reset-password",
        {{"userId", user_id}, {"codeRequest", c}, {"password", pw}, {"confirmPassword", confirm}});
  };
  EXPECT_EQ(Message(reset("no-such-user", "1", "pw-a", "pw-b")),
            "Invalid Password");  // before any lookup
  EXPECT_EQ(Message(reset("no-such-user", code, "pw-a", "pw-a")), "User Id Not Found");
  EXPECT_EQ(
      Message(reset(a.keycloak_id, "00000000" == code ? "11111111" : "00000000", "pw-a", "pw-a")),
      "Invalid Request");
  r = reset(a.keycloak_id, code, "reset-pw-1", "reset-pw-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Users password successfully reset");
  EXPECT_EQ(
      app_->Post("/users/login", {{"username", a.username}, {"password", "reset-pw-1"}}).status,
      200);
  EXPECT_EQ(app_->Post("/users/login", {{"username", a.username}, {"password", a.password}}).status,
            401);
  r = reset(a.keycloak_id, code, "reset-pw-2", "reset-pw-2");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "Invalid Request");  // a code works once

  // Change of one's own password, with the caller's own token.
  Account signed_in = a;
  signed_in.password = "reset-pw-1";
  const std::string token = AccessToken(signed_in);
  auto save = [&](const Headers& h, const std::string& pw, const std::string& confirm) {
    return app_->Post("/users/save-password", {{"password", pw}, {"confirmPassword", confirm}}, h);
  };
  EXPECT_EQ(Message(save({}, "pw-x", "pw-x")), "Invalid token");
  EXPECT_EQ(Message(save(Bearer(token), "pw-x", "pw-y")), "Invalid Password");
  EXPECT_EQ(Message(save(Bearer("forged.token.value"), "pw-x", "pw-x")), "Invalid token");
  r = save(Bearer(token), "saved-pw-3", "saved-pw-3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Users password successfully update");
  EXPECT_EQ(
      app_->Post("/users/login", {{"username", a.username}, {"password", "saved-pw-3"}}).status,
      200);
  EXPECT_EQ(
      app_->Post("/users/login", {{"username", a.username}, {"password", "reset-pw-1"}}).status,
      401);
  // Once deactivated, the account's token (still valid at the identity server) changes nothing.
  ASSERT_EQ(app_->Delete("/users/" + std::to_string(a.id)).status, 200);
  EXPECT_EQ(Message(save(Bearer(token), "saved-pw-4", "saved-pw-4")), "Invalid token");
  EXPECT_EQ(
      app_->Post("/users/login", {{"username", a.username}, {"password", "saved-pw-4"}}).status,
      401);

  logging::SetMinimumLevel(logging::Level::kDisabled);
  EXPECT_TRUE(capture.Contains(a.username));  // the requests were logged
  for (const std::string& secret :
       {a.password, code, std::string("reset-pw-1"), std::string("reset-pw-2"),
        std::string("saved-pw-3"), token.substr(token.find('.') + 1, 40)})
    EXPECT_FALSE(capture.Contains(secret)) << "a log line holds a secret";
}

TEST_F(UsersTest, RegistrationCodesValidateByAddressUntilTheyExpire) {
  support::LogCapture capture;
  logging::SetMinimumLevel(logging::Level::kTrace);
  const std::string email = Unique("reg") + "@example.com";
  for (int i = 0; i < 2; ++i) {
    auto r = app_->Post("/users/otp-request", {{"email", email}, {"name", "Calon <b>Staf</b>"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "Otp has sent");
  }
  const std::string first = CodeIn(email, 0), second = CodeIn(email, 1);
  ASSERT_TRUE(std::regex_match(first, std::regex("[0-9]{6}"))) << first;
  ASSERT_TRUE(std::regex_match(second, std::regex("[0-9]{6}"))) << second;
  const std::string html(MailsTo(email).at(0).at("html").as_string());
  EXPECT_NE(html.find("Verifikasi Registrasi"), std::string::npos);
  EXPECT_NE(html.find("Calon &lt;b&gt;Staf&lt;/b&gt;"), std::string::npos);

  auto validate = [&](const json::object& body) {
    return app_->Post("/users/otp-validation", body);
  };
  for (int i = 0; i < 2; ++i) {  // valid more than once
    auto r = validate({{"email", email}, {"otpCode", first}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "OTP is valid");
  }
  if (first != second) {  // the code that worked retired the other
    EXPECT_EQ(Message(validate({{"email", email}, {"otpCode", second}})), "OTP is not valid");
  }
  // A registration code has no username; a wrong code or no key is not valid.
  EXPECT_EQ(Message(validate({{"username", email}, {"otpCode", first}})), "OTP is not valid");
  EXPECT_EQ(
      Message(validate({{"email", email}, {"otpCode", first == "000000" ? "111111" : "000000"}})),
      "OTP is not valid");
  EXPECT_EQ(Message(validate({{"otpCode", first}})), "OTP is not valid");

  support::Sql(
      *cfg_,
      "UPDATE one_time_passwords SET valid_until = NOW() - INTERVAL '1 second' WHERE email = '" +
          email + "' AND otp_code = '" + first + "'");
  auto r = validate({{"email", email}, {"otpCode", first}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "OTP has expired");

  EXPECT_EQ(app_->Post("/users/otp-request", {{"email", "not-an-address"}}).status, 422);
  logging::SetMinimumLevel(logging::Level::kDisabled);
  EXPECT_TRUE(capture.Contains(email));
  EXPECT_FALSE(capture.Contains(first));
  EXPECT_FALSE(capture.Contains(second));
}

TEST_F(UsersTest, EmailCheckAndSetupBeforeSignIn) {
  const Account a = Create();
  auto post = [&](const std::string& path, json::object body) {
    body["username"] = a.username;
    if (!body.contains("password")) body["password"] = a.password;
    return app_->Post(path, body);
  };
  EXPECT_EQ(Message(post("/users/email-validation", {{"password", "wrong"}})),
            "username / password incorrect");
  EXPECT_EQ(Message(app_->Post("/users/email-validation", {{"username", a.username}})),
            "username / password incorrect");
  auto r = post("/users/email-validation", {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Continue to setup email");
  EXPECT_FALSE(r.Json().as_object().contains("data"));  // the identity server's tokens stay here
  // The mail of a flow is sent before its reply; none went out.
  EXPECT_EQ(support::Request(kMailApiPort, "GET", "/api/email?to.address=" + a.email)
                .Json()
                .as_array()
                .size(),
            0u);

  const std::string fresh = Unique("fresh") + "@example.com";
  EXPECT_EQ(
      Message(post("/users/setup-email", {{"oldEmail", "other@example.com"}, {"newEmail", fresh}})),
      "the old email is not same");
  EXPECT_EQ(Message(post("/users/setup-email", {{"newEmail", fresh}})),
            "the old email is not same");
  r = post("/users/setup-email", {{"oldEmail", a.email}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "the new email is required");
  EXPECT_EQ(S(Data(app_->Get("/users/username/" + a.username)).at("email")),
            a.email);  // nothing changed

  r = post("/users/setup-email", {{"oldEmail", a.email}, {"newEmail", fresh}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Email is valid and OTP has been sent");
  EXPECT_EQ(S(Data(app_->Get("/users/username/" + a.username)).at("email")), fresh);
  const std::string code = CodeIn(fresh);
  const std::string html(MailsTo(fresh).at(0).at("html").as_string());
  EXPECT_NE(html.find("untuk Login."), std::string::npos);
  // A code sent before sign-in validates by the address and by the username.
  EXPECT_EQ(app_->Post("/users/otp-validation", {{"email", fresh}, {"otpCode", code}}).status, 200);
  EXPECT_EQ(
      app_->Post("/users/otp-validation", {{"username", a.username}, {"otpCode", code}}).status,
      200);

  // With the address confirmed, the check sends a sign-in code.
  r = post("/users/email-validation", {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Email is valid and OTP has been sent");
  ASSERT_EQ(MailsTo(fresh, 2).size(), 2u);
  EXPECT_EQ(
      app_->Post("/users/otp-validation", {{"username", a.username}, {"otpCode", CodeIn(fresh, 1)}})
          .status,
      200);
}

TEST_F(UsersTest, MisconfiguredKeyAndMailServer) {
  config::Config cfg = *cfg_;
  cfg.app.pareto_key = "not-a-key";
  cfg.smtp.port = 1;  // nothing listens there
  cfg.logger.level = static_cast<int>(logging::Level::kWarn);
  support::LogCapture capture;
  {
    support::TestApp app(cfg, {});
    const auto warnings = [&] {
      int n = 0;
      for (const auto& line : capture.Lines())
        n += line.find(R"("level":"warn")") != std::string::npos &&
             line.find("app.pareto-key") != std::string::npos;
      return n;
    };
    EXPECT_EQ(warnings(), 1);

    const Account a = Create();
    auto r = support::JsonRequest(app.Port(), "POST", "/users/pareto-login",
                                  json::object{{"username", a.username}, {"password", a.password}});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(Message(r).find("app.pareto-key"), std::string::npos) << r.body;

    // The forgotten-password reply does not depend on the mail; the failure is logged.
    r = support::JsonRequest(app.Port(), "POST", "/users/forgot-password",
                             json::object{{"username", a.username}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(capture.Contains("the forgotten-password mail could not be sent"));
    // A code request reports it, and its row stays.
    const std::string email = Unique("reg") + "@example.com";
    r = support::JsonRequest(app.Port(), "POST", "/users/otp-request",
                             json::object{{"email", email}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Message(r).rfind("failed to ", 0), 0u) << r.body;
    EXPECT_EQ(Count("SELECT count(*) FROM one_time_passwords WHERE email = $1", email), 1);
    EXPECT_EQ(warnings(), 1);
  }
  logging::SetMinimumLevel(logging::Level::kDisabled);
}

}  // namespace
