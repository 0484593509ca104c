// User roles and role accesses end to end against PostgreSQL and the identity stand-in: a role
// is stored with its accesses and levels or not at all, the switch rule of the two create
// routes, list filters, updates and deactivation.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "platform/base/base64url.h"
#include "modules/users/paseto.h"
#include "platform/identity/identity.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

// Strings come back without the quotes that serialize would add; any other value comes back as its
// JSON text.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}
std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }
json::value Data(const HttpReply& r) { return r.Json().at("data"); }
// Boost.JSON keeps the members of an object in the order they were parsed, so this checks the
// order of the reply's fields as well as their names: {"id":1,"name":"x"} gives "id,name".
std::string KeysOf(const json::object& o) {
  std::string out;
  for (const auto& [key, value] : o) out += (out.empty() ? "" : ",") + std::string(key);
  return out;
}
Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Only the admin switch can be turned off, which is enough to tell the two create routes apart:
// one accepts a false switch and the other refuses it.
json::object Access(int menu_id, bool admin = true) {
  return {{"menuId", menu_id},       {"isViewEnabled", true},   {"isInsertEnabled", true},
          {"isUpdateEnabled", true}, {"isDeleteEnabled", true}, {"isApprovalEnabled", true},
          {"isAdminEnabled", admin}};
}

// With the defaults a role brings one access and one level, so storing it adds one row to each of
// the three tables.
json::object Role(const std::string& name, const std::string& code,
                  json::array accesses = {Access(10)}, json::array level_ids = {1}) {
  return {{"name", name},
          {"description", "Role " + name},
          {"code", code},
          {"userLevelIds", std::move(level_ids)},
          {"userRoleAccess", std::move(accesses)},
          {"statusId", 1}};
}

// The app, the levels and two accounts are made once for the suite, and the role tables are
// emptied before each test. Helpers are static because the suite setup needs them before a test
// object exists.
class UserRolesTest : public ::testing::Test {
 protected:
  // The order matters: the schema comes before the app, and the levels before the accounts, which
  // are created with level 1.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                 "('Head Office', 'head-office', 1, true), ('Branch', 'branch', 2, true), "
                 "('Outlet', 'outlet', 3, true)");
    caller_id_ = NewAccount(token_);
    // A genuine token whose user is then unlinked from it: it names nobody.
    const int64_t stranger = NewAccount(stranger_token_);
    support::Sql(*cfg_,
                 "UPDATE users SET keycloak_id = 'gone' WHERE id = " + std::to_string(stranger));
  }
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }
  void SetUp() override {
    // Users and levels are kept, so the tokens from the suite setup stay good. Restarting the
    // identities lets each test count on ids 1, 2, 3 in order of creation.
    support::Sql(
        *cfg_, "TRUNCATE user_roles, user_role_accesses, user_role_level_details RESTART IDENTITY");
  }

  // Creates a user, signs in and returns its id, with its access token in `token`.
  static int64_t NewAccount(std::string& token) {
    // Static, so that the second account continues the sequence, and seeded from the system, so
    // that names from an earlier run are unlikely to come up again.
    static std::mt19937_64 rng{std::random_device{}()};
    const std::string username = "roles" + std::to_string(rng() % 1000000000);
    const std::string password = "Pw-" + std::to_string(rng());
    auto created = app_->Post("/users", {{"username", username},
                                         {"email", username + "@example.com"},
                                         {"fullname", "Sari Wulandari"},
                                         {"userLevelId", 1},
                                         {"userRoleId", 1},
                                         {"password", password}});
    EXPECT_EQ(created.status, 200) << created.body;
    auto login = app_->Post("/users/login", {{"username", username}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.body;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded by
    // EXPECT and the function leaves by hand, with `token` untouched and 0 for the id.
    if (created.status != 200 || login.status != 200) return 0;
    token = S(Data(login).at("access_token"));
    return Data(created).at("id").as_int64();
  }

  // Answers -1 unless the query gives exactly one row with a value that is not NULL. No count can
  // equal it, so a query that went wrong does not pass for an empty table.
  static int64_t Number(const std::string& query) {
    const db::Result r = app_->App().Database().Exec(query);
    return r.Rows() == 1 && r.Get(0, 0) ? std::strtoll(r.Get(0, 0), nullptr, 10) : -1;
  }
  // Rows of the three tables together, as "roles/accesses/levels".
  static std::string Stored() {
    // One string lets a single comparison cover all three tables: a role with two accesses and
    // three levels gives "1/2/3", and a role stored without its levels would give "1/2/0".
    return std::to_string(Number("SELECT count(*) FROM user_roles")) + "/" +
           std::to_string(Number("SELECT count(*) FROM user_role_accesses")) + "/" +
           std::to_string(Number("SELECT count(*) FROM user_role_level_details"));
  }
  static HttpReply CreateRole(const json::object& body) {
    return app_->Post("/user-roles", body, Bearer(token_));
  }
  static std::vector<int64_t> Ids(const HttpReply& r) {
    std::vector<int64_t> ids;
    // Data returns by value, so the rows need a variable that outlives the loop over them.
    const json::value rows = Data(r);
    for (const auto& row : rows.as_array()) ids.push_back(row.at("id").as_int64());
    return ids;
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static std::string token_, stranger_token_;
  static int64_t caller_id_;
};
config::Config* UserRolesTest::cfg_ = nullptr;
support::TestApp* UserRolesTest::app_ = nullptr;
std::string UserRolesTest::token_, UserRolesTest::stranger_token_;
int64_t UserRolesTest::caller_id_ = 0;

TEST_F(UserRolesTest, CreationStoresTheRoleWithItsAccessesAndLevels) {
  auto r = CreateRole(Role("Editor", "EDT", {Access(10), Access(11, /*admin=*/false)}, {1, 2, 3}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "UserRoles successfully created");
  // The reply does not tell the new id. The checks below use 1, which holds because the identities
  // were restarted.
  EXPECT_FALSE(r.Json().as_object().contains("data"));

  EXPECT_EQ(Stored(), "1/2/3");
  // The totals above would also hold for rows tied to no role; these two counts show that the rows
  // carry the role's id.
  EXPECT_EQ(Number("SELECT count(*) FROM user_role_accesses WHERE user_role_id = 1"), 2);
  EXPECT_EQ(Number("SELECT count(*) FROM user_role_level_details WHERE user_role_id = 1 "
                   "AND is_active AND user_level_id IN (1, 2, 3)"),
            3);
  // Inside a role creation a false switch is accepted and stored false.
  EXPECT_EQ(
      Number("SELECT count(*) FROM user_role_accesses WHERE menu_id = 11 AND NOT is_admin_enabled "
             "AND is_view_enabled"),
      1);

  auto role = Data(app_->Get("/user-roles/1")).as_object();
  EXPECT_EQ(role.at("name"), "Editor");
  EXPECT_EQ(role.at("code"), "EDT");
  // The request body names no creator, so this value has to come from the caller's token.
  EXPECT_EQ(role.at("createdById").as_int64(), caller_id_);
  // The levels live in their own table; the role's single level column stays 0 whatever list was
  // sent.
  EXPECT_EQ(role.at("userLevelId"), 0);
  EXPECT_EQ(role.at("statusId"), 1);
  EXPECT_EQ(role.at("isActive"), true);
  EXPECT_EQ(KeysOf(role), "id,name,description,code,userLevelId,statusId,createdById,isActive,createdAt,updatedAt");
}

TEST_F(UserRolesTest, RefusedCreationsStoreNothingAnywhere) {
  // The genuine token with its subject swapped for the other account's (signature kept).
  const std::string token = token_;
  // The token has the form header.claims.signature. The first and the last dot bound the middle
  // part, so header and signature can be taken over unchanged around new claims.
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  identity::KeycloakConfig keycloak(cfg_->keycloak);
  // The claims are decoded from the genuine token, so apart from the subject the forged one says
  // the same, and the signature is what no longer fits.
  json::object claims = keycloak.VerifyToken(token);
  claims["sub"] = "someone-else";
  const std::string forged = token.substr(0, dot1 + 1) +
                             base::Base64UrlEncode(json::serialize(claims)) +
                             token.substr(dot2);

  // A level row the database refuses, after the role and its accesses went in.
  support::Sql(*cfg_,
               "ALTER TABLE user_role_level_details ADD CONSTRAINT refuses_666 "
               "CHECK (user_level_id <> 666)");
  // Leaving the key out is a different case from an empty list: the first fails field validation
  // with 422, the second is refused later with 500.
  json::object missing_list = Role("Editor", "EDT");
  missing_list.erase("userRoleAccess");
  struct Case {
    const char* what;
    json::object body;
    Headers headers;
    int status;
    std::string message;  // found in the first message; for 422, the field map
  };
  // In the refused row, level 1 passes the constraint and 666 does not, so the failure comes after
  // a role, two accesses and one level. The id 3000000000 lies above 2147483647, the largest
  // 32-bit signed integer.
  const std::vector<Case> cases = {
      {"empty access list", Role("Editor", "EDT", {}), Bearer(token_), 500,
       "userRoleAccess must not be empty"},
      {"empty level list", Role("Editor", "EDT", {Access(10)}, {}), Bearer(token_), 500,
       "userLevelIds must not be empty"},
      // The database's own text stays in the log (see below).
      {"level row refused", Role("Editor", "EDT", {Access(10), Access(11)}, {1, 666}),
       Bearer(token_), 500, "Internal Server Error (request id "},
      {"level id out of range", Role("Editor", "EDT", {Access(10)}, {1, 3000000000LL}),
       Bearer(token_), 500, ""},
      {"level ids of the wrong type", Role("Editor", "EDT", {Access(10)}, {"1,2"}), Bearer(token_),
       500, ""},
      {"no caller", Role("Editor", "EDT"), {}, 500, "Invalid token"},
      {"forged token", Role("Editor", "EDT"), Bearer(forged), 500, "Invalid token"},
      {"unknown user", Role("Editor", "EDT"), Bearer(stranger_token_), 500, "Invalid token"},
      {"access list missing", missing_list, Bearer(token_), 422,
       R"({"UserRoleAccess":"UserRoleAccess is a required field"})"},
  };
  support::LogCapture capture;
  // The database's error has to reach the log for the capture to see it, so error lines are let
  // through for the length of this loop and logging is disabled again after it.
  logging::SetMinimumLevel(logging::Level::kError);
  for (const Case& c : cases) {
    auto r = app_->Post("/user-roles", c.body, c.headers);
    if (c.message.starts_with("Internal Server Error")) {
      // No SQL, constraint or SQLSTATE in the reply; the id it names leads to the full error.
      EXPECT_EQ(r.body.find("refuses_666"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("constraint"), std::string::npos) << r.body;
      const std::string id = r.Header("X-Request-Id");
      // An empty id would be found in any text, so the length is settled before the id is searched
      // for.
      ASSERT_EQ(id.size(), 16u) << r.body;
      EXPECT_NE(Message(r).find(id), std::string::npos) << r.body;
      bool logged = false;
      // The id and the constraint must stand on the same line; two separate lines would not tie
      // the error to this request.
      for (const std::string& line : capture.Lines())
        logged = logged || (line.find(id) != std::string::npos && line.find("refuses_666") != std::string::npos);
      EXPECT_TRUE(logged) << "no log line carries the request id with the database's error";
    }
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const std::string message =
        r.status == 422 ? json::serialize(r.Json().at("messages").at(0)) : Message(r);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    // Nothing is cleared between the cases, so a row left by one of them fails here at once, under
    // that case's name.
    EXPECT_EQ(Stored(), "0/0/0") << c.what;
  }
  logging::SetMinimumLevel(logging::Level::kDisabled);
  // Sent as raw text, since a JSON object could not be built from a body that breaks off in the
  // middle.
  auto malformed = support::Request(app_->Port(), "POST", "/user-roles", R"({"name": "Editor",)",
                                    {{"Content-Type", "application/json"}, Bearer(token_).front()});
  EXPECT_EQ(malformed.status, 500) << malformed.body;
  EXPECT_EQ(Stored(), "0/0/0");
  // SetUp empties tables but does not undo schema changes, so the constraint has to go here.
  support::Sql(*cfg_, "ALTER TABLE user_role_level_details DROP CONSTRAINT refuses_666");

  // Nothing was left behind to duplicate: the retry stores the one role.
  ASSERT_EQ(CreateRole(Role("Editor", "EDT", {Access(10), Access(11)}, {1, 2})).status, 200);
  EXPECT_EQ(Stored(), "1/2/2");
}

TEST_F(UserRolesTest, RoleListFiltersUpdateAndDeactivation) {
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"Administrator", "ADM"}, {"Editor", "EDT"}, {"Auditor Editor", "AUD"}};
  // Creation order fixes the ids the lists below expect: Administrator 1, Editor 2, Auditor Editor
  // 3.
  for (const auto& [name, code] : roles) ASSERT_EQ(CreateRole(Role(name, code)).status, 200);
  // Role() gives every role status 1, so one is changed in the database to give the status filter
  // something to tell apart.
  support::Sql(*cfg_, "UPDATE user_roles SET status_id = 2 WHERE id = 3");

  auto all = app_->Get("/user-roles");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Message(all), "UserRoles list successfully retrieved");
  EXPECT_EQ(all.Json().at("meta").at("count"), 3);
  // Without a sort parameter the newest role comes first.
  EXPECT_EQ(Ids(all), (std::vector<int64_t>{3, 2, 1}));
  // The name filter takes any part of the name in any case, so Auditor Editor matches as well as
  // Editor.
  EXPECT_EQ(Ids(app_->Get("/user-roles?name=EDIT")), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(Ids(app_->Get("/user-roles?code=EDT")), (std::vector<int64_t>{2}));
  EXPECT_EQ(Ids(app_->Get("/user-roles?code=edt")), (std::vector<int64_t>{}));  // exact
  EXPECT_EQ(Ids(app_->Get("/user-roles?statusId=2")), (std::vector<int64_t>{3}));
  // A status that is not a number leaves the filter out, and so does a parameter the list does not
  // know, such as the description below; neither is an error.
  EXPECT_EQ(Ids(app_->Get("/user-roles?statusId=two")).size(), 3u);
  EXPECT_EQ(Ids(app_->Get("/user-roles?description=nothing-like-it")).size(), 3u);
  EXPECT_EQ(Ids(app_->Get("/user-roles?userLevelId=0")).size(), 3u);
  EXPECT_EQ(Ids(app_->Get("/user-roles?userLevelId=1")).size(), 0u);  // the column stays 0
  // By name the order is Administrator, Auditor Editor, Editor, hence ids 1, 3, 2.
  EXPECT_EQ(Ids(app_->Get("/user-roles?sortBy=name&sort=asc")), (std::vector<int64_t>{1, 3, 2}));
  // A sort column that is not recognised falls back to the id, while the direction is still
  // honoured: the result is 1, 2, 3 and not the default 3, 2, 1.
  for (const char* hostile : {"name%3BDROP%20TABLE%20user_roles", "(SELECT%201)", "id%22%20DESC"}) {
    auto r = app_->Get(std::string("/user-roles?sort=asc&sortBy=") + hostile);
    ASSERT_EQ(r.status, 200) << hostile << ": " << r.body;
    EXPECT_EQ(Ids(r), (std::vector<int64_t>{1, 2, 3})) << hostile;
  }

  // Update writes the role's texts and status; the rest stays.
  const std::string stamp = S(Data(app_->Get("/user-roles/2")).at("updatedAt"));
  // levelNumber is required by validation, as the 422 below shows. The empty level list, refused
  // on creation, is accepted here and leaves the stored level rows alone.
  json::object update = {
      {"name", "Chief Editor"}, {"description", "Leads"},        {"code", "CED"},
      {"levelNumber", 1},       {"userLevelIds", json::array{}}, {"statusId", 4}};
  auto r = app_->Put("/user-roles/2", update);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "UserRoles successfully updated");
  auto role = Data(app_->Get("/user-roles/2")).as_object();
  EXPECT_EQ(role.at("name"), "Chief Editor");
  EXPECT_EQ(role.at("description"), "Leads");
  EXPECT_EQ(role.at("code"), "CED");
  EXPECT_EQ(role.at("statusId"), 4);
  EXPECT_EQ(role.at("createdById").as_int64(), caller_id_);
  EXPECT_EQ(role.at("userLevelId"), 0);
  EXPECT_NE(S(role.at("updatedAt")), stamp);
  EXPECT_EQ(Stored(), "3/3/3");  // accesses and levels untouched
  // An update of an unknown id answers 200 and writes nothing; the count below would be 2 if it
  // had created a role.
  EXPECT_EQ(app_->Put("/user-roles/99", update).status, 200);
  EXPECT_EQ(Number("SELECT count(*) FROM user_roles WHERE name = 'Chief Editor'"), 1);
  update.erase("levelNumber");
  auto invalid = app_->Put("/user-roles/2", update);
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(json::serialize(invalid.Json().at("messages")),
            R"([{"LevelNumber":"LevelNumber is a required field"}])");

  // Deactivation: gone from the list, still readable, nothing else changed.
  const std::string before = S(Data(app_->Get("/user-roles/1")).at("updatedAt"));
  r = app_->Delete("/user-roles/1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "UserRoles successfully deleted");
  EXPECT_EQ(Ids(app_->Get("/user-roles")), (std::vector<int64_t>{3, 2}));
  auto deactivated = Data(app_->Get("/user-roles/1")).as_object();
  EXPECT_EQ(deactivated.at("isActive"), false);
  EXPECT_EQ(deactivated.at("name"), "Administrator");
  // Deactivating a role leaves its updatedAt alone, whereas the role access route stamps it.
  EXPECT_EQ(S(deactivated.at("updatedAt")), before);
  EXPECT_EQ(Stored(), "3/3/3");

  // Deleting and reading report an unknown id, unlike the update above.
  EXPECT_EQ(Message(app_->Delete("/user-roles/99")), "record not found");
  EXPECT_EQ(Message(app_->Get("/user-roles/99")), "record not found");
  EXPECT_EQ(app_->Get("/user-roles/abc").status, 500);
}

TEST_F(UserRolesTest, RoleAccessRoutes) {
  // On its own route every switch must be true.
  auto refused = app_->Post("/user-role-accesses", Access(10, /*admin=*/false));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(json::serialize(refused.Json().at("messages")),
            R"([{"IsAdminEnabled":"IsAdminEnabled is a required field"}])");
  EXPECT_EQ(Stored(), "0/0/0");

  // Gives rows 1, 2 and 3 for menus 10, 11 and 12, which the filters and pages below count on.
  for (int menu : {10, 11, 12}) {
    auto r = app_->Post("/user-role-accesses", Access(menu));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "UserRoleAccesses successfully created");
  }
  auto first = Data(app_->Get("/user-role-accesses/1")).as_object();
  // An access created on its own belongs to no role yet, which is stored as 0.
  EXPECT_EQ(first.at("userRoleId"), 0);
  EXPECT_EQ(first.at("menuId"), 10);
  EXPECT_EQ(first.at("isAdminEnabled"), true);
  EXPECT_EQ(KeysOf(first), "id,userRoleId,menuId,isViewEnabled,isInsertEnabled,isUpdateEnabled,isDeleteEnabled,"
                          "isApprovalEnabled,isAdminEnabled,isActive,createdAt,updatedAt");

  // Update: the path's id selects the row, the body's id is neither used nor written.
  json::object update = Access(20);
  // Row 3 exists, so an update that went by the body's id would change its menu from 12 to 20; the
  // read of row 3 below would show it.
  update["id"] = 3;
  update["userRoleId"] = 7;
  auto r = app_->Put("/user-role-accesses/1", update);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "UserRoleAccesses successfully updated");
  auto updated = Data(app_->Get("/user-role-accesses/1")).as_object();
  EXPECT_EQ(updated.at("userRoleId"), 7);
  EXPECT_EQ(updated.at("menuId"), 20);
  // `first` was read before the update, so a differing stamp shows that the write renewed it.
  EXPECT_NE(S(updated.at("updatedAt")), S(first.at("updatedAt")));
  EXPECT_EQ(Data(app_->Get("/user-role-accesses/3")).at("menuId"), 12);
  EXPECT_EQ(app_->Put("/user-role-accesses/99", update).status, 200);

  // The list ignores sortBy and pages in id order; filters as given.
  auto list = app_->Get("/user-role-accesses?sortBy=menu_id&sort=desc&limit=2&page=1");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Message(list), "UserRoleAccesses list successfully retrieved");
  // A descending sort by menu would have put rows 3 and 2 on this page.
  EXPECT_EQ(Ids(list), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Ids(app_->Get("/user-role-accesses?limit=2&page=2")), (std::vector<int64_t>{3}));
  EXPECT_EQ(Ids(app_->Get("/user-role-accesses?userRoleId=7")), (std::vector<int64_t>{1}));
  EXPECT_EQ(Ids(app_->Get("/user-role-accesses?menuId=11")), (std::vector<int64_t>{2}));
  // A menu id that is not a number switches its filter off, and the sort text is ignored, so all
  // three rows are listed.
  EXPECT_EQ(Ids(app_->Get("/user-role-accesses?menuId=x&sortBy=;DROP")).size(), 3u);

  // Deactivation also stamps updated_at; the row stays readable.
  const std::string stamp = S(Data(app_->Get("/user-role-accesses/2")).at("updatedAt"));
  r = app_->Delete("/user-role-accesses/2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "UserRoleAccesses successfully deleted");
  // Row 2 leaves the list but can still be read by its id, as the checks below do.
  EXPECT_EQ(Ids(app_->Get("/user-role-accesses")), (std::vector<int64_t>{1, 3}));
  auto deactivated = Data(app_->Get("/user-role-accesses/2")).as_object();
  EXPECT_EQ(deactivated.at("isActive"), false);
  EXPECT_EQ(deactivated.at("menuId"), 11);
  EXPECT_NE(S(deactivated.at("updatedAt")), stamp);
  EXPECT_EQ(Message(app_->Delete("/user-role-accesses/99")), "record not found");
}

}  // namespace
