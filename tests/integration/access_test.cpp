// Who may call what: every route's access rule, checked against each kind of caller from the
// route table itself, the first run, and the account takeover that the rules close.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "modules/users/paseto.h"
#include "platform/identity/identity.h"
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
  auto self = app_->Put("/users/" + std::to_string(staff_->id), own, Bearer(*staff_));
  EXPECT_EQ(self.status, 200) << self.body;
  // Users exist now: creating one without a token is refused, and a staff user cannot either.
  auto anonymous = app_->Post("/users", json::object{{"username", support::Unique("x")}});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(app_->Post("/users", json::object{{"username", support::Unique("x")}}, Bearer(*staff_)).status, 403);
  EXPECT_EQ(app_->Get("/users", Bearer(*staff_)).status, 200);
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
      {"claims changed", token.substr(0, dot1 + 1) + users::paseto::Base64UrlEncode(json::serialize(other)) + token.substr(dot2)},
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
