/*
 * Supplies what the integration tests stand on: a configuration aimed at a test database, direct
 * SQL, log capture, a running application and signed-in accounts. TestConfig creates the database
 * when it is absent and writes its DSN into the configuration, which Sql and ResetDatabase then
 * connect with. TestApp ties the application's start and stop to its own lifetime, and
 * CreateAccount goes through HTTP to that running instance.
 */
#include "support/test_app.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/http/fibers.h"
#include "platform/log/logger.h"

namespace support {

namespace {

// Each test binary may use a database of its own (DEALER_TEST_DB), so suites can run side by side.
std::string TestDatabaseName() {
  // Unset and empty both fall back to the default name.
  const char* name = std::getenv("DEALER_TEST_DB");
  return name && *name ? name : "dealer_test";
}

constexpr const char* kServerDsn = "host=127.0.0.1 port=5433 user=dealer password=dealer sslmode=disable";

// Connects to the dealer database, because the wanted one may not exist yet. Nothing is reported
// from here; if the database is still absent, the first Sql call on it throws.
void EnsureDatabase(const std::string& name) {
  PGconn* conn = PQconnectdb((std::string(kServerDsn) + " dbname=dealer").c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    const char* params[] = {name.c_str()};
    PGresult* r = PQexecParams(conn, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params, nullptr, nullptr, 0);
    const bool exists = PQntuples(r) > 0;
    PQclear(r);
    // CREATE DATABASE takes no bound parameters, so the name goes into the text as a quoted
    // identifier, which also keeps its case.
    if (!exists) PQclear(PQexec(conn, ("CREATE DATABASE \"" + name + "\"").c_str()));
  }
  PQfinish(conn);
}

}  // namespace

config::Config TestConfig() {
  config::Config cfg = config::ParseConfig("config");
  cfg.app.port = "127.0.0.1:0";
  cfg.app.production = false;
  const std::string database = TestDatabaseName();
  EnsureDatabase(database);
  cfg.db_postgres.dsn = std::string(kServerDsn) + " dbname=" + database;
  cfg.db_postgres.log_mode = "NONE";
  cfg.logger.level = 7;  // disabled; tests that read log lines set their own level
  cfg.logger.prettier = false;
  cfg.middleware.limiter.enable = false;
  cfg.middleware.csrf.enable = false;
  // The resource suites test what each route does; who may call it is the access suite's
  // subject, which switches enforcement back on.
  cfg.auth.enforce = false;
  return cfg;
}

// Binding to port 0 makes the kernel choose a number, getsockname reads it, and close gives it up
// so that the caller can bind it.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// PQexec takes several statements separated by semicolons and runs them in one transaction unless
// the text controls transactions itself, so a failing statement undoes the ones before it.
void Sql(const config::Config& cfg, const std::string& statement) {
  PGconn* conn = PQconnectdb(cfg.db_postgres.dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database: " + error);
  }
  PGresult* r = PQexec(conn, statement.c_str());
  const ExecStatusType status = PQresultStatus(r);
  // Copied before PQclear frees the result that owns the text.
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error("test SQL failed: " + error);
}

void ResetDatabase(const config::Config& cfg) {
  Sql(cfg, "SET client_min_messages = warning; DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;");
}

// Owned jointly by the capture and the sink it installs, so a sink call still running while the
// capture is destroyed finds the mutex and the lines alive.
struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto state = state_;
  logging::SetCaptureSink([state](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { logging::SetCaptureSink(nullptr); }

// Returns a copy taken under the lock, so callers can walk it while other threads go on logging.
std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool LogCapture::Contains(std::string_view text) const {
  const auto lines = Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TestApp::TestApp(config::Config cfg, std::vector<std::string> args) {
  // Every request of every test is held to half its fiber's stack: what uses more grows with
  // its input somewhere, and the next larger input would fault.
  http::FiberStacks::MeasureUse();
  app_ = std::make_unique<app::Application>(std::move(cfg), "server", std::move(args));
  // A throw here leaves the constructor, so ~TestApp does not run and there is no stack check;
  // app_ is still destroyed.
  if (!app_->Start()) throw std::runtime_error("the application did not start");
}

TestApp::~TestApp() {
  // Stopping first lets the reading below cover the requests served up to the end.
  app_->Stop();
  const size_t deepest = http::FiberStacks::DeepestUse();
  EXPECT_LE(deepest, http::FiberStacks::kSize / 2) << "a request used " << deepest << " bytes of its fiber's stack";
}

// The number has at most nine digits and no leading zeros. One generator, seeded once per process,
// serves all callers, which is why it needs the lock.
std::string Unique(const std::string& prefix) {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  return prefix + std::to_string(rng() % 1000000000);
}

// A refused creation returns an empty Account. A refused login keeps the id, username and password
// and leaves only the token empty. The checks are EXPECT, since ASSERT cannot be used in a
// function that returns a value.
Account CreateAccount(const TestApp& app, int level, int role, const std::string& fullname,
                      const Headers& as) {
  Account a{0, Unique("acct"), "Pw-" + Unique(""), ""};
  const HttpReply created = app.Post("/users",
                                     boost::json::object{{"username", a.username},
                                                         {"email", a.username + "@example.com"},
                                                         {"fullname", fullname},
                                                         {"userLevelId", level},
                                                         {"userRoleId", role},
                                                         {"password", a.password}},
                                     as);
  EXPECT_EQ(created.status, 200) << created.body;
  if (created.status != 200) return {};
  a.id = created.Json().at("data").at("id").as_int64();
  const HttpReply login =
      app.Post("/users/login", boost::json::object{{"username", a.username}, {"password", a.password}});
  EXPECT_EQ(login.status, 200) << login.body;
  if (login.status == 200) a.token = std::string(login.Json().at("data").at("access_token").as_string());
  return a;
}

}  // namespace support
