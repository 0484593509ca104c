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

#include "support/raw_connection.h"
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

// A body larger than what the server keeps in memory is read back from its spool: the handler
// sees every byte of it.
TEST(RequestBodies, ALargeJsonBodyIsReadWhole) {
  auto cfg = support::TestConfig();
  cfg.app.body_limit = 4 * 1024 * 1024;
  support::ResetDatabase(cfg);
  TestApp app(cfg);
  const std::string name = "Spooled " + std::string(100, 'n');
  const std::string body = "{\"provName\":\"" + name + "\"," + std::string(1024 * 1024, ' ') +
                           "\"locationId\":1,\"status\":1,\"timezone\":\"WIB\"}";
  const auto created = support::Request(app.Port(), "POST", "/provinces", body, {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto list = app.Get("/provinces?limit=100");
  EXPECT_NE(list.body.find(name), std::string::npos);
}

TEST(ServerLifecycle, GracefulStopLetsTheRequestInFlightFinish) {
  using namespace std::chrono_literals;
  auto cfg = support::TestConfig();
  support::ResetDatabase(cfg);
  auto app = std::make_unique<TestApp>(cfg);  // migrated: the request stores a province
  const uint16_t port = app->Port();

  std::future<bool> stopped;  // declared first: on an early exit the client hangs up before the wait
  support::RawConnection client(port);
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
  for (int fd; (fd = support::RawConnection::Connect(port)) >= 0;) {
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
