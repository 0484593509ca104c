// The shell end to end over loopback: routes outside the resources, the envelope of server
// errors, limits and bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_app.h"

namespace {

using support::TestApp;

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cfg = support::TestConfig();
    cfg.app.body_limit = 1024;
    support::ResetDatabase(cfg);
    app_ = new TestApp(cfg);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static TestApp* app_;
};
TestApp* ServerTest::app_ = nullptr;

TEST_F(ServerTest, PingAnswersPlainText) {
  auto r = app_->Get("/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Pong! 👋");
  EXPECT_EQ(r.Header("Server"), "dealer-backend");
  EXPECT_NE(r.Header("Content-Type").find("text/plain"), std::string::npos);
}

TEST_F(ServerTest, UnknownPathIs404EnvelopeWithEscapedPath) {
  auto r = app_->Get("/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"success":false,"code":404,"messages":["Cannot GET /nothing"]})");
  auto escaped = app_->Get("/a%3Cb%3E?x=1");
  EXPECT_EQ(escaped.Json().at("messages").at(0), "Cannot GET /a%3Cb%3E");
  auto html = support::Request(app_->Port(), "GET", "/<script>");
  EXPECT_EQ(html.Json().at("messages").at(0), "Cannot GET /&lt;script&gt;");
  EXPECT_EQ(app_->Get("/user-role-level-details").status, 404);
}

TEST_F(ServerTest, KnownPathWithOtherMethodIs405) {
  auto r = support::Request(app_->Port(), "PATCH", "/ping");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"success":false,"code":405,"messages":["Method Not Allowed"]})");
}

TEST_F(ServerTest, OversizedBodyIs413) {
  auto r = support::Request(app_->Port(), "POST", "/provinces", std::string(4096, 'x'),
                            {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Json().at("messages").at(0), "Request Entity Too Large");
}

TEST_F(ServerTest, MalformedAndOversizedRequestsGetAStatusNotAHang) {
  std::string bad = support::RawExchange(app_->Port(), "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
  std::string huge_header = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n";
  std::string reply = support::RawExchange(app_->Port(), huge_header);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 40);
  // The server keeps serving.
  EXPECT_EQ(app_->Get("/ping").status, 200);
}

TEST_F(ServerTest, UnsupportedBodyTypeIs422AndBrokenJsonIs500) {
  auto r = support::Request(app_->Port(), "POST", "/provinces", "a=b", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.Json().at("messages").at(0), "Unprocessable Entity");
  auto broken = support::Request(app_->Port(), "POST", "/provinces", "{\"provName\":",
                                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.Json().at("success"), false);
}

TEST_F(ServerTest, GroupRootWithAndWithoutTrailingSlash) {
  EXPECT_EQ(app_->Get("/provinces").status, 200);
  EXPECT_EQ(app_->Get("/provinces/").status, 200);
}

TEST_F(ServerTest, SwaggerRedirectPageAndDocument) {
  auto redirect = app_->Get("/swagger/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/swagger/index.html");
  auto page = app_->Get("/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/swagger/doc.json"), std::string::npos);
  EXPECT_EQ(app_->Get("/swagger/swagger-ui-bundle.js").status, 200);
  EXPECT_EQ(app_->Get("/swagger/..%2Fpackage.json").status, 404);
  auto doc = app_->Get("/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  auto json = doc.Json().as_object();
  EXPECT_EQ(json.at("swagger"), "2.0");
  EXPECT_TRUE(json.at("schemes").as_array().empty());
  EXPECT_TRUE(json.at("paths").as_object().contains("/provinces"));
}

TEST_F(ServerTest, SwaggerDocumentIsValid) {
  auto doc = app_->Get("/swagger/doc.json");
  const std::string path = ::testing::TempDir() + "/doc.json";
  {
    std::ofstream out(path);
    out << doc.body;
  }
  const std::string command = "NODE_PATH=" SOURCE_ROOT "/node_modules node " SOURCE_ROOT
                              "/tests/support/validate-swagger.js " + path + " > " + path + ".log 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream log(path + ".log");
  std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << output;
}

TEST_F(ServerTest, KeepAliveConnectionServesSeveralRequests) {
  std::string two = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply = support::RawExchange(app_->Port(), two);
  size_t first = reply.find("Pong!");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(reply.find("Pong!", first + 1), std::string::npos);
}

// One client connection driven a step at a time, for a request that arrives in pieces.
class StepwiseConnection {
 public:
  explicit StepwiseConnection(uint16_t port) : fd_(Connect(port)) {
    if (fd_ < 0) throw std::runtime_error("connect failed");
    timeval tv{15, 0};  // longer than the stop's wait for requests in flight
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~StepwiseConnection() { close(fd_); }
  StepwiseConnection(const StepwiseConnection&) = delete;
  StepwiseConnection& operator=(const StepwiseConnection&) = delete;

  // -1 when nothing accepts connections on the port.
  static int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One whole response: the head and as many body bytes as its Content-Length announces.
  // Status 0 when the connection closed or went quiet before that.
  support::HttpReply ReadResponse() {
    support::HttpReply reply;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (Receive() <= 0) return reply;
    std::istringstream head(buffer_.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (!line.starts_with("HTTP/1.1 ")) return reply;
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
    const size_t body_start = head_end + 4;
    while (buffer_.size() < body_start + length)
      if (Receive() <= 0) return reply;
    reply.status = std::stoi(buffer_.substr(9, 3));
    reply.body = buffer_.substr(body_start, length);
    buffer_.erase(0, body_start + length);
    return reply;
  }

  // True when the server closes its end with nothing more to say (not when it merely goes quiet).
  bool ClosedByServer() { return buffer_.empty() && Receive() == 0; }

 private:
  ssize_t Receive() {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  int fd_;
  std::string buffer_;
};

TEST(ServerLifecycle, GracefulStopLetsTheRequestInFlightFinish) {
  using namespace std::chrono_literals;
  auto cfg = support::TestConfig();
  support::ResetDatabase(cfg);
  auto app = std::make_unique<TestApp>(cfg);  // migrated: the request stores a province
  const uint16_t port = app->Port();

  std::future<bool> stopped;  // declared first: on an early exit the client hangs up before the wait
  StepwiseConnection client(port);
  // Once this is answered the server has accepted the connection and reads the next request.
  ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(client.ReadResponse().status, 200);

  const std::string body = R"({"provName":"Stopping","locationId":1,"status":1,"timezone":"WIB"})";
  const size_t split = body.size() / 2;
  ASSERT_TRUE(client.Send("POST /provinces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, split)));
  std::this_thread::sleep_for(100ms);  // the server reads the head and the first half

  stopped = std::async(std::launch::async, [&app] { return app->App().Stop(); });
  // The listener closes first: from then on the stop is under way.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int fd; (fd = StepwiseConnection::Connect(port)) >= 0;) {
    close(fd);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stop never closed the listener";
    std::this_thread::sleep_for(5ms);
  }
  // Long enough for the stop to close idle connections and, had it not waited for this
  // request, to have returned.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the stop did not wait for the request";

  ASSERT_TRUE(client.Send(body.substr(split))) << "the stop dropped the request";
  const support::HttpReply reply = client.ReadResponse();
  EXPECT_EQ(reply.status, 200) << "no whole reply to the request";
  EXPECT_EQ(reply.body, R"({"success":true,"code":200,"messages":["Provinces successfully created"]})");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());

  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_THROW(support::Request(port, "GET", "/ping"), std::runtime_error);
}

}  // namespace
