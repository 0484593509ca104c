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

// A multipart body as a request the service can be handed through a router of its own.
class FormRequest {
 public:
  FormRequest(const std::vector<FormPart>& parts, std::string path = "/save/1")
      : path_(std::move(path)) {
    for (const FormPart& part : parts) {
      body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.field +
               "\"; filename=\"" + part.filename + "\"\r\nContent-Type: " + part.content_type +
               "\r\n\r\n" + part.content + "\r\n";
    }
    body_ += "--" + kBoundary + "--\r\n";
  }
  // Runs the request through `router`, in this thread.
  http::ResponseData Send(const http::Router& router) const {
    http::RequestData request;
    request.method = "POST";
    request.target = path_;
    request.headers = {{"Content-Type", type_}};
    request.body = body_;
    return router.Dispatch(request);
  }

 private:
  inline static const std::string kBoundary = "test-form-boundary";
  std::string path_;
  std::string type_ = "multipart/form-data; boundary=" + kBoundary;
  std::string body_;
};

// Runs SQL on the test database directly (fixtures).
void Sql(const config::Config& cfg, const std::string& statement);

// A loopback TCP port no one listens on now (for a peer a test runs itself).
uint16_t FreePort();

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
