// Clients end to end: UUID ids, the caller as creator, soft delete, filters and ordering.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <set>

#include "platform/identity/identity.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

// Appends twelve random hex digits, 48 bits, to the prefix, so names from different tests and
// cases don't collide in the shared database. The generator is seeded once and is not locked, so
// call this from one thread.
std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 0; i < 12; ++i) out += kHex[rng() % 16];
  return out;
}

std::string Message(const HttpReply& r) {
  return std::string(r.Json().at("messages").at(0).as_string());
}
// Returns a copy, so the value can be kept after the reply is gone. A reply without "data" throws
// and fails the test.
json::value Data(const HttpReply& r) { return r.Json().at("data"); }

// The suite shares one database, app and signed-in caller, and rows from one test stay visible to
// the next. Tests therefore search by their own names or tags instead of counting the whole table.
class ClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    // Has to precede the POST to /users, whose userLevelId 1 refers to this first level of the
    // freshly reset database.
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                 "('Head', 'head', 1, true)");
    // The caller: an account with its users row, signed in.
    const std::string username = Unique("clients");
    const std::string password = "Pw-" + Unique("");
    auto created = app_->Post("/users", json::object{{"username", username},
                                                     {"email", username + "@example.com"},
                                                     {"fullname", "Client Keeper"},
                                                     {"userLevelId", 1},
                                                     {"userRoleId", 1},
                                                     {"password", password}});
    ASSERT_EQ(created.status, 200) << created.body;
    caller_id_ = Data(created).at("id").as_int64();
    auto login =
        app_->Post("/users/login", json::object{{"username", username}, {"password", password}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = std::string(Data(login).at("access_token").as_string());
  }
  static void TearDownTestSuite() {
    // Reverse order of construction, since app_ was built from *cfg_.
    delete app_;
    delete cfg_;
  }

  static Headers Caller() { return {{"Authorization", "Bearer " + token_}}; }
  // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. On
  // failure it returns an empty object, and a later Id() on that throws.
  static json::object Create(const std::string& name) {
    auto r = app_->Post("/clients", json::object{{"name", name}}, Caller());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Data(r).as_object() : json::object{};
  }
  static std::string Id(const json::object& stored) {
    return std::string(stored.at("id").as_string());
  }
  // Gives -1 for a null, for no row or for several, so a failed lookup can't pass for a count of
  // 0. strtoll stops at a decimal point: "1700000000123456.000000" reads as 1700000000123456.
  static int64_t Number(const std::string& query) {
    const db::Result r = app_->App().Database().Exec(query);
    return r.Rows() == 1 && r.Get(0, 0) ? std::strtoll(r.Get(0, 0), nullptr, 10) : -1;
  }
  // The names of a list reply, in order.
  static std::vector<std::string> Names(const HttpReply& r) {
    std::vector<std::string> out;
    // Held in a local because the loop iterates a reference into it; looping straight over
    // Data(r).as_array() would leave that reference dangling.
    const json::value data = Data(r);
    for (const auto& row : data.as_array()) out.emplace_back(row.at("name").as_string());
    return out;
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
  static int64_t caller_id_;
  static std::string token_;
};
config::Config* ClientsTest::cfg_ = nullptr;
support::TestApp* ClientsTest::app_ = nullptr;
int64_t ClientsTest::caller_id_ = 0;
std::string ClientsTest::token_;

TEST_F(ClientsTest, MalformedIdsAreRefusedWithTheParsersText) {
  // Well formed, so it passes the parser and fails only at the lookup.
  const std::string missing = "3f0c5a4e-9b1d-4c6e-8f2a-1b2c3d4e5f60";
  // "not-a-uuid" has 10 characters and fails on length. The next two malformed ids have the right
  // 36, so they get as far as the format check: one has no hex digits, the other an apostrophe
  // where the last hyphen belongs.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"GET", "/clients/not-a-uuid", "invalid UUID length: 10"},
      {"PUT", "/clients/not-a-uuid", "invalid UUID length: 10"},
      {"DELETE", "/clients/not-a-uuid", "invalid UUID length: 10"},
      {"GET", "/clients/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "invalid UUID format"},
      {"GET", "/clients/3f0c5a4e-9b1d-4c6e-8f2a'1b2c3d4e5f60", "invalid UUID format"},
      {"GET", "/clients/" + missing, "record not found"},
      {"DELETE", "/clients/" + missing, "record not found"},
  };
  for (const auto& [method, path, message] : cases) {
    auto r = support::JsonRequest(app_->Port(), method, path, json::object{{"name", "Any"}});
    EXPECT_EQ(r.status, 500) << method << " " << path << ": " << r.body;
    EXPECT_EQ(Message(r), message) << method << " " << path;
  }
  // Every request above carried the name "Any", so a refused one that still wrote would show here.
  // No other test may store a client with exactly that name.
  EXPECT_EQ(Number("SELECT count(*) FROM clients WHERE name = 'Any'"), 0);
}

TEST_F(ClientsTest, CreateStoresTheCallerAsCreatorWhateverTheBodySays) {
  auto r = app_->Post("/clients", json::object{{"name", "Mitra Sejahtera"}, {"createdById", 7}},
                      Caller());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "Clients successfully created");
  const json::object stored = Data(r).as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored) keys.emplace_back(k);
  // A JSON object keeps its members in order, so this fixes the order of the keys as well as their
  // names. Create replies in snake_case, while the read below uses camelCase names such as
  // clientId.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_by_id", "is_active",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(stored.at("created_by_id"), caller_id_);
  EXPECT_EQ(stored.at("is_active"), true);
  const std::string id = Id(stored);
  // Fatal, because the next check indexes into the string.
  ASSERT_EQ(id.size(), 36u);
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 starts the third
  // group, where a UUID keeps its version.
  EXPECT_EQ(id[14], '4') << "a version 4 UUID: " << id;
  EXPECT_EQ(Number("SELECT created_by_id FROM clients WHERE id = '" + id + "'"), caller_id_);

  // Read back in its reply form, also through an upper-case id.
  std::string upper = id;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto shown = app_->Get("/clients/" + upper);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(Message(shown), "Clients successfully retrieved");
  EXPECT_EQ(Data(shown).at("clientId"), json::value(id));
  EXPECT_EQ(Data(shown).at("createdById"), caller_id_);
  EXPECT_EQ(Data(shown).at("isActive"), true);
  EXPECT_EQ(Data(shown).at("name"), "Mitra Sejahtera");
}

TEST_F(ClientsTest, CreateWithoutAResolvableCallerIsRefusedBeforeAnyWrite) {
  // An account the identity server knows but this system has no user for.
  identity::KeycloakConfig keycloak(cfg_->keycloak);
  const std::string stranger = Unique("stranger");
  // Created directly at the identity server, not through POST /users, so the login yields a
  // genuine token with no users row behind it.
  keycloak.CreateUser("No Row", stranger + "@example.com", stranger, "Pw-stranger-1");
  const std::string stranger_token(
      keycloak.Login(stranger, "Pw-stranger-1").at("access_token").as_string());
  std::string forged = token_;
  // Changes the third character of the signature, the part after the last dot, to A, or to B if it
  // already is A. Header and payload stay intact, so only checking the signature can tell this
  // token from the real one.
  forged[forged.rfind('.') + 3] = forged[forged.rfind('.') + 3] == 'A' ? 'B' : 'A';

  const std::vector<std::pair<std::string, Headers>> callers = {
      {"no header", {}},
      {"forged token", {{"Authorization", "Bearer " + forged}}},
      {"unknown user", {{"Authorization", "Bearer " + stranger_token}}},
  };
  for (const auto& [what, headers] : callers) {
    // A fresh name for each case, so the count below concerns this request alone.
    const std::string name = Unique("refused ");
    auto r = app_->Post("/clients", json::object{{"name", name}, {"createdById", 7}}, headers);
    EXPECT_EQ(r.status, 500) << what << ": " << r.body;
    EXPECT_NE(Message(r).find("Authorization header names none"), std::string::npos)
        << what << ": " << r.body;
    EXPECT_EQ(Number("SELECT count(*) FROM clients WHERE name = '" + name + "'"), 0) << what;
  }
}

TEST_F(ClientsTest, ListShowsActiveClientsFilteredAndOrdered) {
  const std::string tag = Unique("t");
  const json::object indah = Create(tag + "-Indah Motor");
  const json::object indo = Create(tag + "-PT INDOMOBIL");
  const json::object sinar = Create(tag + "-Sinar Jaya");
  const std::string base = "/clients?name=" + tag;

  EXPECT_EQ(
      Names(app_->Get(base + "&sortBy=name&sort=asc")),
      (std::vector<std::string>{tag + "-Indah Motor", tag + "-PT INDOMOBIL", tag + "-Sinar Jaya"}));

  // Soft delete: gone from the list, still readable by id; updated_at keeps its value.
  const int64_t before =
      Number("SELECT extract(epoch from updated_at) * 1000000 FROM clients WHERE id = '" +
             Id(sinar) + "'");
  auto deleted = app_->Delete("/clients/" + Id(sinar));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Message(deleted), "Clients successfully deleted");
  // Compared in microseconds. A row deleted outright would give -1 and fail here too.
  EXPECT_EQ(Number("SELECT extract(epoch from updated_at) * 1000000 FROM clients WHERE id = '" +
                   Id(sinar) + "'"),
            before);
  auto shown = app_->Get("/clients/" + Id(sinar));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(Data(shown).at("isActive"), false);

  // A value in another case matches anywhere in the name; createdById=abc is no filter;
  // descending by id (the UUID) is the default order.
  std::string middle = tag.substr(3, 6);
  // Takes six characters from inside the tag: "t0a1b2c3d4e5f" gives "1b2c3d", sent as "1B2C3D".
  for (char& c : middle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto listed = app_->Get("/clients?name=" + middle + "&createdById=abc");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Message(listed), "Clients list successfully retrieved");
  // The ids are random, so either client may come first. Lower-case UUIDs of equal length compare
  // as text just as they do by value, which lets the test work out the expected order.
  const bool indo_first = Id(indo) > Id(indah);
  EXPECT_EQ(Names(listed),
            indo_first ? (std::vector<std::string>{tag + "-PT INDOMOBIL", tag + "-Indah Motor"})
                       : (std::vector<std::string>{tag + "-Indah Motor", tag + "-PT INDOMOBIL"}));
  // The soft-deleted client is left out of the count as well as the rows.
  EXPECT_EQ(listed.Json().at("meta").at("count"), 2);
  const json::object first = Data(listed).at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "name", "createdById", "isActive",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(first.at("clientId"), json::value(indo_first ? Id(indo) : Id(indah)));
  // Unlike "abc", a number does filter: a creator who owns none of these clients gives an empty
  // list, and the caller's own id keeps both.
  EXPECT_EQ(Names(app_->Get(base + "&createdById=" + std::to_string(caller_id_ + 1000))).size(),
            0u);
  EXPECT_EQ(Names(app_->Get(base + "&createdById=" + std::to_string(caller_id_))).size(), 2u);

  // Update: the name; the creator stays whatever the body says.
  auto updated = app_->Put("/clients/" + Id(indah), json::object{{"name", tag + "-Indah Raya"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Message(updated), "Clients successfully updated");
  // The PUT carried no Authorization header, and the creator must survive that too.
  EXPECT_EQ(Data(app_->Get("/clients/" + Id(indah))).at("createdById"), caller_id_);
  app_->Put("/clients/" + Id(indah),
            json::object{{"name", tag + "-Indah Raya"}, {"createdById", 42}});
  EXPECT_EQ(Data(app_->Get("/clients/" + Id(indah))).at("createdById"), caller_id_);
  EXPECT_EQ(Data(app_->Get("/clients/" + Id(indah))).at("name"), json::value(tag + "-Indah Raya"));
  // An empty name gets 422, unlike the 500 that malformed and missing ids get.
  EXPECT_EQ(app_->Put("/clients/" + Id(indah), json::object{{"name", ""}}).status, 422);
}

}  // namespace
