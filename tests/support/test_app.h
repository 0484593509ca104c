// Runs the whole application in-process against the real peers, on an ephemeral port.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "platform/config/config.h"
#include "support/http_client.h"

namespace support {

// The development configuration with the test database, an ephemeral port and quiet logs;
// the limiter, CSRF and the access rules are off.
config::Config TestConfig();

// Drops every table of the test database.
void ResetDatabase(const config::Config& cfg);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class TestApp {
 public:
  // Starts the application; `args` are its command-line options (default: migrate and seed).
  explicit TestApp(config::Config cfg = TestConfig(), std::vector<std::string> args = {"-migrate", "-seed"});
  ~TestApp();

  uint16_t Port() const { return app_->Port(); }
  app::Application& App() { return *app_; }

  HttpReply Get(const std::string& path, const Headers& headers = {}) const {
    return Request(Port(), "GET", path, "", headers);
  }
  HttpReply Delete(const std::string& path, const Headers& headers = {}) const {
    return Request(Port(), "DELETE", path, "", headers);
  }
  HttpReply Post(const std::string& path, const boost::json::value& body, const Headers& headers = {}) const {
    return JsonRequest(Port(), "POST", path, body, headers);
  }
  HttpReply Put(const std::string& path, const boost::json::value& body, const Headers& headers = {}) const {
    return JsonRequest(Port(), "PUT", path, body, headers);
  }

 private:
  std::unique_ptr<app::Application> app_;
};

// Runs SQL on the test database directly (fixtures).
void Sql(const config::Config& cfg, const std::string& statement);

// A name no earlier run has used: `prefix` followed by random digits.
std::string Unique(const std::string& prefix);

// A staff account made through POST /users (sent with `as`, for when the rules need an
// administrator) and signed in; the fields are empty when either step failed.
struct Account {
  int64_t id = 0;
  std::string username, password, token;
  Headers Bearer() const { return {{"Authorization", "Bearer " + token}}; }
};
Account CreateAccount(const TestApp& app, int level, int role, const std::string& fullname,
                      const Headers& as = {});

}  // namespace support
