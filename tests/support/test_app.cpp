#include "support/test_app.h"

#include <libpq-fe.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/log/logger.h"

namespace support {

config::Config TestConfig() {
  config::Config cfg = config::ParseConfig("config");
  cfg.app.port = "127.0.0.1:0";
  cfg.app.production = false;
  cfg.db_postgres.dsn = "host=127.0.0.1 port=5433 user=dealer password=dealer dbname=dealer_test sslmode=disable";
  cfg.db_postgres.log_mode = "NONE";
  cfg.logger.level = 7;  // disabled; tests that read log lines set their own level
  cfg.logger.prettier = false;
  cfg.middleware.limiter.enable = false;
  cfg.middleware.csrf.enable = false;
  return cfg;
}

void Sql(const config::Config& cfg, const std::string& statement) {
  PGconn* conn = PQconnectdb(cfg.db_postgres.dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database: " + error);
  }
  PGresult* r = PQexec(conn, statement.c_str());
  const ExecStatusType status = PQresultStatus(r);
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error("test SQL failed: " + error);
}

void ResetDatabase(const config::Config& cfg) {
  Sql(cfg, "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;");
}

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
  app_ = std::make_unique<app::Application>(std::move(cfg), "server", std::move(args));
  if (!app_->Start()) throw std::runtime_error("the application did not start");
}

TestApp::~TestApp() { app_->Stop(); }

}  // namespace support
