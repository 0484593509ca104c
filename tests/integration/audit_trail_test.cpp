// The audit trail over HTTP against a real PostgreSQL: nothing is written while it is off; while
// it is on every request leaves one row with no password, code, token, cookie or file bytes in
// it; a full queue drops and counts rows while requests succeed; a stop writes what is queued;
// the retention removes old rows only.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "platform/middleware/middleware.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;
using support::TestApp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts from the shared test configuration and switches the trail on. The short flush interval
// lets rows reach the table soon while a test polls for them, and the retention of 30 is the
// number of days the last test builds its row ages around.
config::Config TrailConfig() {
  config::Config cfg = support::TestConfig();
  auto& trail = cfg.middleware.audittrails;
  trail.enable = true;
  trail.retention = 30;
  trail.flush_interval = 50;
  return cfg;
}

// Opens a connection of its own for each call, so it sees committed rows only and still works
// after the application has stopped. A failed connection, a failed statement or a result that is
// not exactly one row gives -1, which no expected count equals and which keeps a polling loop
// waiting instead of ending it.
int64_t Number(const config::Config& cfg, const std::string& sql) {
  PGconn* conn = PQconnectdb(cfg.db_postgres.dsn.c_str());
  PGresult* r = PQexec(conn, sql.c_str());
  const int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(conn);
  return n;
}

// Gives strings without their quotes and everything else as JSON text, so a number 200 compares
// equal to "200" and a null to "null".
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

int64_t Rows(const config::Config& cfg) { return Number(cfg, "SELECT count(*) FROM audit_trails"); }

// Waits until the writer has nothing left to write.
void Drain(TestApp& app) {
  // The chain has no trail object while the trail is off. The fatal check leaves only this helper,
  // not the test that called it.
  middleware::AuditTrail* audit = app.App().Chain().Audit();
  ASSERT_NE(audit, nullptr);
  // Polls up to a deadline, so a writer that is stuck ends as a failed expectation below and not
  // as a test that hangs.
  for (auto until = Clock::now() + 10s; Clock::now() < until && audit->Read().queued > 0;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(audit->Read().queued, 0u);
}

// Each test gets a reset database and builds its own application, because the trail settings
// differ from test to test. The reset is what lets the tests compare the row count of the whole
// table with an exact number.
class AuditTrailTest : public ::testing::Test {
 protected:
  void SetUp() override { support::ResetDatabase(support::TestConfig()); }
  // The applications here silence the process-wide log; what runs after expects the default.
  void TearDown() override { logging::SetMinimumLevel(logging::Level::kDebug); }
};

TEST_F(AuditTrailTest, OffWritesNoRowAndShowsNoCounters) {
  const config::Config cfg = support::TestConfig();
  ASSERT_FALSE(cfg.middleware.audittrails.enable);  // the shipped default
  TestApp app(cfg);
  // The user created below names level 1, so that level has to exist before the request is sent.
  support::Sql(cfg, "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                    "('Head Office', 'head', 1, true)");
  // Switched off means that no trail object is built at all, not that one sits idle.
  EXPECT_EQ(app.App().Chain().Audit(), nullptr);
  const std::string user = support::Unique("off");
  EXPECT_EQ(app.Get("/ping").status, 200);
  EXPECT_EQ(app.Post("/users", json::object{{"username", user}, {"email", user + "@example.com"},
                                            {"fullname", "Off"}, {"userLevelId", 1}, {"userRoleId", 1},
                                            {"password", "Pw-off-123"}}).status, 200);
  EXPECT_EQ(app.Post("/users/login", json::object{{"username", user}, {"password", "Pw-off-123"}}).status, 200);
  EXPECT_EQ(app.Get("/no-such-route").status, 404);
  const HttpReply monitor = app.Get("/monitor?format=json");
  EXPECT_FALSE(monitor.Json().as_object().contains("audit_trail")) << monitor.body;
  // With no trail object there is no queue to poll, so a fixed wait gives a stray write time to
  // land before the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Rows(cfg), 0);
}

// Works in three steps: send requests through a helper that notes the row each must leave, wait
// until those rows are in the table, then pair rows with notes and search every row for the
// secrets. A new request has to go through the helper too, or the exact row count below fails.
TEST_F(AuditTrailTest, EachRequestLeavesOneRowWithoutSecrets) {
  config::Config cfg = TrailConfig();
  cfg.auth.enforce = true;  // the callers the access rules resolve are the rows' users
  TestApp app(cfg);
  support::Sql(cfg, "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                    "('Head Office', 'head', 1, true)");

  // What must never reach a row.
  const std::string admin_password = "Admin-" + support::Unique("pw");
  const std::string staff_password = "Staff-" + support::Unique("pw");
  const std::string new_password = "Changed-" + support::Unique("pw");
  const std::string wrong_password = "Wrong-" + support::Unique("pw");
  const std::string cookie = "cookie-" + support::Unique("value");
  const std::string csrf = "csrf-" + support::Unique("value");
  // Sent in two places, as a nested field of the update and in the query of the ping, so both ways
  // of redacting it are tested.
  const std::string code = support::Unique("98");
  const std::string file_bytes = "FILE-BYTES-" + support::Unique("content");
  // The tokens issued at sign-in are added later. The bare "Bearer " finds a kept Authorization
  // value even if the token behind it was cut or changed.
  std::vector<std::string> secrets = {admin_password, staff_password, new_password, wrong_password,
                                      cookie, csrf, code, file_bytes, "Bearer "};

  struct Expected {
    std::string method, path;  // the path as the row keeps it
    int status;
    // Empty means that the row's user_id must be NULL.
    std::optional<int64_t> user;
    int64_t elapsed_ms;
  };
  std::vector<Expected> expected;
  // Sends a request and notes the row it must leave.
  auto call = [&](std::string method, std::string path, std::optional<int64_t> user, auto send) {
    // The time is taken around the whole round trip on the client, which makes it an upper bound
    // for the duration the server notes.
    const auto started = Clock::now();
    HttpReply reply = send();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // The status comes from the reply, so the row is compared with what the client really
    // received. The user is what the test expects and is not read from the reply.
    expected.push_back({std::move(method), std::move(path), reply.status, user, elapsed});
    return reply;
  };
  auto profile = [](const std::string& username, int role) {
    return json::object{{"username", username}, {"email", username + "@example.com"}, {"fullname", "Audited"},
                        {"userLevelId", 1}, {"userRoleId", role}};
  };

  // A create on the first run (no caller), the administrator's sign-in, then a create, an
  // update carrying a password field the record does not have, and an upload, all with the
  // administrator's token and with cookies the trail must not keep.
  const std::string admin_name = support::Unique("admin");
  json::object first = profile(admin_name, 1);
  first["password"] = admin_password;
  const HttpReply created_admin = call("POST", "/users", std::nullopt, [&] { return app.Post("/users", first); });
  ASSERT_EQ(created_admin.status, 200) << created_admin.body;
  // Later requests carry this user's token, so their rows must name this id.
  const int64_t admin_id = created_admin.Json().at("data").at("id").as_int64();

  const HttpReply login = call("POST", "/users/login", std::nullopt, [&] {
    return app.Post("/users/login", json::object{{"username", admin_name}, {"password", admin_password}});
  });
  ASSERT_EQ(login.status, 200) << login.body;
  const json::object tokens = login.Json().at("data").as_object();
  // Done before any row is read, so the reply of the sign-in itself is also searched for the
  // tokens it handed out.
  for (const char* key : {"access_token", "refresh_token", "id_token"})
    if (tokens.contains(key)) secrets.emplace_back(tokens.at(key).as_string());
  // The forwarded address has a port on purpose: the row must keep the address without it.
  const Headers as_admin = {{"Authorization", "Bearer " + std::string(tokens.at("access_token").as_string())},
                            {"Cookie", "session_id=" + cookie + "; theme=dark"},
                            {"X-Csrf-Token", csrf},
                            {"X-Forwarded-For", "203.0.113.7:5000"}};

  // A refused sign-in leaves a row as well, and the mistyped password must not be in it. It shares
  // method and path with the accepted one, which matters when rows are paired below.
  const HttpReply refused = call("POST", "/users/login", std::nullopt, [&] {
    return app.Post("/users/login", json::object{{"username", admin_name}, {"password", wrong_password}});
  });
  EXPECT_GE(refused.status, 400);

  const std::string staff_name = support::Unique("staff");
  json::object second = profile(staff_name, 2);
  second["password"] = staff_password;
  const HttpReply created_staff =
      call("POST", "/users", admin_id, [&] { return app.Post("/users", second, as_admin); });
  ASSERT_EQ(created_staff.status, 200) << created_staff.body;
  const std::string staff_path = "/users/" + std::to_string(created_staff.Json().at("data").at("id").as_int64());

  json::object update = profile(staff_name, 2);
  const std::string address = R"(Jl. "Merdeka" 1 \ {NULL}, Bandung)";  // what the array encoding must carry
  // Quotes, backslash, braces, comma and the word NULL all have a meaning of their own in a
  // PostgreSQL array literal. A writer that escapes one of them wrongly changes this value or
  // fails the insert.
  update["fullname"] = "Audited Again";
  update["address"] = address;
  update["password"] = new_password;
  // Puts secrets inside an object and inside an object in a list, so redaction of the top-level
  // fields alone would not pass.
  update["nested"] = json::object{{"confirm_password", new_password}, {"list", json::array{json::object{{"OTP", code}}}}};
  EXPECT_EQ(call("PUT", staff_path, admin_id, [&] { return app.Put(staff_path, update, as_admin); }).status, 200);

  const HttpReply uploaded = call("POST", "/article-files/7", admin_id, [&] {
    return support::MultipartRequest(app.Port(), "POST", "/article-files/7",
                                     {{"files", "report.txt", file_bytes, "text/plain"}, {"note", "", "kept"}},
                                     as_admin);
  });
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;

  // A streamed reply is kept as its size (the file's article is no published one: staff read it).
  const db::Result stored = app.App().Database().ExecOnce("SELECT file_name FROM article_files");
  // The upload above is the one stored file, so its generated name can be read without knowing its
  // id.
  ASSERT_EQ(stored.Rows(), 1);
  const std::string viewer = "/article-files/viewer/" + std::string(stored.Get(0, 0));
  const HttpReply viewed = call("GET", viewer, admin_id, [&] { return app.Get(viewer, as_admin); });
  EXPECT_EQ(viewed.body, file_bytes);

  // A public route reads no caller: the trail checks the token itself.
  const std::string ping = "/ping?code=" + code + "&page=2";
  // The parameter stays in the path with its value replaced, and the harmless page parameter is
  // untouched. This form, not the address sent, is what the row is looked up by.
  const std::string ping_kept = "/ping?code=[REDACTED]&page=2";
  EXPECT_EQ(call("GET", ping_kept, admin_id, [&] { return app.Get(ping, as_admin); }).status, 200);

  // The count is awaited before the queue, because a row may be recorded after the client already
  // has its reply. An empty queue alone would not prove that the last row has arrived.
  for (auto until = Clock::now() + 10s; Clock::now() < until && Rows(cfg) < static_cast<int64_t>(expected.size());)
    std::this_thread::sleep_for(20ms);
  Drain(app);

  // Column 9 joins the text of the row for the secret search. concat_ws skips NULL values, so a
  // row without a user still gives a searchable string where plain concatenation would give NULL.
  const db::Result rows = app.App().Database().ExecOnce(
      "SELECT method, path, status, user_id, duration_ms, ip, request_headers, request_body, response_body, "
      "concat_ws('|', method, path, ip, status, user_id, request_headers, request_body, response_body) "
      "FROM audit_trails ORDER BY id");
  // Equality catches a request recorded twice as well as one that is missing.
  ASSERT_EQ(rows.Rows(), static_cast<int>(expected.size()));
  std::map<int, bool> used;
  std::map<std::string, int> row_of;  // "METHOD path" (first one) -> row
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.method + " " + e.path);
    int found = -1;
    // Pairs by method and path and marks the row as taken. The two sign-ins have the same key, so
    // they are matched in id order: the accepted one takes the first row, the refused one the
    // second.
    for (int i = 0; i < rows.Rows() && found < 0; ++i)
      if (!used[i] && rows.Get(i, 0) == e.method && rows.Get(i, 1) == e.path) found = i;
    ASSERT_GE(found, 0) << "no row";
    used[found] = true;
    // try_emplace keeps the first entry, so the sign-in key below leads to the accepted sign-in.
    row_of.try_emplace(e.method + " " + e.path, found);
    EXPECT_EQ(std::atoi(rows.Get(found, 2)), e.status);
    if (e.user) {
      // The null check is fatal because the comparison after it builds a string from this pointer.
      ASSERT_NE(rows.Get(found, 3), nullptr);
      EXPECT_EQ(rows.Get(found, 3), std::to_string(*e.user));
    } else {
      EXPECT_EQ(rows.Get(found, 3), nullptr);
    }
    const int64_t duration = std::atoll(rows.Get(found, 4));
    EXPECT_GE(duration, 0);
    EXPECT_LE(duration, e.elapsed_ms + 100);  // a streamed reply's row ends when the server lets go
    for (const std::string& secret : secrets)
      EXPECT_EQ(std::string(rows.Get(found, 9)).find(secret), std::string::npos) << secret << " kept in " << rows.Get(found, 9);
  }

  // What is kept: the address as the activity log derives it, the other headers and fields,
  // and of the upload its file's name and size.
  const int upload = row_of.at("POST /article-files/7");
  EXPECT_STREQ(rows.Get(upload, 5), "203.0.113.7");
  const json::value headers = json::parse(rows.Get(upload, 6));
  EXPECT_FALSE(headers.as_object().contains("Authorization"));
  EXPECT_FALSE(headers.as_object().contains("Cookie"));
  EXPECT_TRUE(headers.as_object().contains("X-Forwarded-For")) << headers;
  const json::value files = json::parse(rows.Get(upload, 7));
  EXPECT_EQ(Text(files.at("fields").at("note")), "kept");
  EXPECT_EQ(Text(files.at("files").at(0).at("filename")), "report.txt");
  // The row has the size of the file in place of its content.
  EXPECT_EQ(files.at("files").at(0).at("size").to_number<int64_t>(), static_cast<int64_t>(file_bytes.size()));

  const json::value updated = json::parse(rows.Get(row_of.at("PUT " + staff_path), 7));
  EXPECT_EQ(Text(updated.at("fullname")), "Audited Again");
  // Equal to the character, so the special characters survived the array encoding and the parse.
  EXPECT_EQ(Text(updated.at("address")), address);
  EXPECT_EQ(Text(updated.at("password")), "[REDACTED]");
  EXPECT_EQ(Text(updated.at("nested").at("list").at(0).at("OTP")), "[REDACTED]");

  const json::value signed_in = json::parse(rows.Get(row_of.at("POST /users/login"), 8));
  EXPECT_EQ(Text(signed_in.at("data").at("access_token")), "[REDACTED]");
  // The code is not a secret here: it is the status field of the reply, and redaction by field
  // name must leave it alone.
  EXPECT_EQ(Text(signed_in.at("code")), "200");
  EXPECT_EQ(Text(json::parse(rows.Get(row_of.at("POST /users/login"), 7)).at("username")), admin_name);
  EXPECT_EQ(rows.Get(row_of.at("GET " + viewer), 8), "[streamed: " + std::to_string(file_bytes.size()) + " bytes of text/plain]");
  // A read is who, what and when: what it answered only as its size.
  const int read = row_of.at("GET " + ping_kept);
  // An empty string and not NULL, which this comparison would refuse.
  EXPECT_STREQ(rows.Get(read, 7), "");
  // size() counts bytes, not characters: "Pong! " is 6 bytes and the emoji 4 in UTF-8, so the row
  // reads "[10 bytes of text/plain]".
  EXPECT_EQ(rows.Get(read, 8),
            "[" + std::to_string(std::string_view("Pong! 👋").size()) + " bytes of text/plain]");
}

TEST_F(AuditTrailTest, AFullQueueDropsAndCountsRowsWhileRequestsSucceed) {
  config::Config cfg = TrailConfig();
  // Small limits make the arithmetic below exact enough to test: at most 4 rows wait in the queue
  // while the writer holds at most 2.
  cfg.middleware.audittrails.queue_size = 4;
  cfg.middleware.audittrails.batch_size = 2;
  TestApp app(cfg);
  middleware::AuditTrail& audit = *app.App().Chain().Audit();

  // While another session holds the table, the writer waits on its first batch and the queue
  // fills up behind it.
  PGconn* holder = PQconnectdb(cfg.db_postgres.dsn.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // This lock mode conflicts with every other one, so inserts wait. The explicit BEGIN keeps it
  // held after the call returns, until the COMMIT below.
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE audit_trails IN ACCESS EXCLUSIVE MODE"));
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(app.Get("/ping").status, 200);
  const HttpReply monitor = app.Get("/monitor?format=json");
  ASSERT_EQ(monitor.status, 200);
  const json::value figures = monitor.Json().at("audit_trail");
  // Of 30 requests 4 can wait in the queue and 2 can be in the writer's hands, so at least 24 must
  // have been dropped.
  EXPECT_GE(figures.at("dropped").to_number<int64_t>(), kRequests - 4 - 2) << figures;
  EXPECT_GE(figures.at("queued").to_number<int64_t>(), 1) << figures;
  // No batch can have been committed while the table is locked.
  EXPECT_EQ(figures.at("recorded").to_number<int64_t>(), 0) << figures;
  // Has to come before the drain, which would otherwise run into its deadline.
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);

  Drain(app);
  const middleware::AuditTrail::Counters counters = audit.Read();
  // Every request ends in exactly one of the three counters: 30 pings and the monitor request make
  // 31.
  EXPECT_EQ(counters.recorded + counters.dropped + counters.failed, kRequests + 1u);  // and the monitor
  EXPECT_EQ(Rows(cfg), static_cast<int64_t>(counters.recorded));
  EXPECT_GT(counters.recorded, 0u);
}

TEST_F(AuditTrailTest, RuntimeReportShowsTheCounters) {
  config::Config cfg = TrailConfig();
  cfg.middleware.pprof.enable = true;
  TestApp app(cfg);
  EXPECT_EQ(app.Get("/ping").status, 200);
  // The ping must be written before the report is asked for, since the report is expected to show
  // exactly one recorded row.
  Drain(app);
  const std::string report = app.Get("/debug/pprof/runtime").body;
  // The line break in the searched text keeps a value such as 10 from passing as 1.
  EXPECT_NE(report.find("audit_trail_recorded 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("audit_trail_dropped 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("audit_trail_queued "), std::string::npos) << report;
}

TEST_F(AuditTrailTest, StopWritesWhatIsQueued) {
  config::Config cfg = TrailConfig();
  cfg.middleware.audittrails.flush_interval = 600000;  // nothing is written before the stop
  // Five requests stay far below this batch size, so neither a full batch nor the interval can
  // start a write.
  cfg.middleware.audittrails.batch_size = 1000;
  TestApp app(cfg);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app.Get("/ping?n=" + std::to_string(i)).status, 200);
  // Shows that the rows found after the stop were written by the stop.
  EXPECT_EQ(Rows(cfg), 0);
  const auto started = Clock::now();
  ASSERT_TRUE(app.App().Stop());
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(Rows(cfg), 5);
  // Five different paths, so no row was written twice in place of a lost one.
  EXPECT_EQ(Number(cfg, "SELECT count(DISTINCT path) FROM audit_trails WHERE path LIKE '/ping?n=%'"), 5);
}

TEST_F(AuditTrailTest, RetentionRemovesOnlyRowsOlderThanItsDays) {
  TestApp app(TrailConfig());  // 30 days
  const config::Config cfg = TrailConfig();
  // The youngest of these rows is 31 days and one minute old, just past the limit of 30 days.
  support::Sql(cfg, "INSERT INTO audit_trails (method, path, ip, status, created_at) "
                    "SELECT 'GET', '/old', '10.0.0.1', 200, now() - interval '31 days' - g * interval '1 minute' "
                    "FROM generate_series(1, 2500) g");
  support::Sql(cfg, "INSERT INTO audit_trails (method, path, ip, status, created_at) VALUES "
                    "('GET', '/recent', '10.0.0.2', 200, now() - interval '29 days'), "
                    "('GET', '/recent', '10.0.0.3', 200, now())");
  middleware::AuditTrail& audit = *app.App().Chain().Audit();
  EXPECT_EQ(audit.RemoveExpired(), 2500);  // more than one batch
  EXPECT_EQ(Number(cfg, "SELECT count(*) FROM audit_trails WHERE path = '/old'"), 0);
  EXPECT_EQ(Number(cfg, "SELECT count(*) FROM audit_trails WHERE path = '/recent'"), 2);
  // A second run finds nothing left, so the recent rows are not worn away by repeated runs.
  EXPECT_EQ(audit.RemoveExpired(), 0);

  // A retention of 0 keeps every row.
  support::Sql(cfg, "INSERT INTO audit_trails (method, path, ip, status, created_at) VALUES "
                    "('GET', '/old', '10.0.0.1', 200, now() - interval '400 days')");
  config::AuditTrailsConfig forever = cfg.middleware.audittrails;
  forever.retention = 0;
  db::Database db(cfg, logging::Default(), 1);
  db.Connect();
  {
    // The scope ends this trail before the database it was built on is shut down.
    middleware::AuditTrail kept(db, middleware::AuditSettings::From(forever));
    EXPECT_EQ(kept.RemoveExpired(), 0);
  }
  db.Shutdown();
  // The 2500 older rows went in the first run, so the one counted here is the row of 400 days.
  EXPECT_EQ(Number(cfg, "SELECT count(*) FROM audit_trails WHERE path = '/old'"), 1);
}

}  // namespace
