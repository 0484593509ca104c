// Hostile input through the real server: addresses at and past every bound mail servers keep,
// values nested far deeper than any record, search texts the database cannot take, long paths
// and heads, and fields of any size on the public's routes. Each one gets a 4xx, and the server
// answers the next request (TestApp also holds every request to half its fiber's stack).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/raw_connection.h"
#include "support/test_app.h"

namespace {

using support::TestApp;

class HostileInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cfg = support::TestConfig();
    support::ResetDatabase(cfg);
    app_ = new TestApp(cfg);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static void ExpectAlive(const std::string& after) {
    EXPECT_EQ(app_->Get("/ping").status, 200) << "after " << after;
  }
  static TestApp* app_;
};
TestApp* HostileInputTest::app_ = nullptr;

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Message(const support::HttpReply& r, const std::string& field) {
  const boost::json::value v = r.Json();
  const auto& messages = v.at("messages").as_array();
  if (messages.empty() || !messages[0].is_object() || !messages[0].as_object().contains(field)) return "";
  return std::string(messages[0].at(field).as_string());
}

// Each address goes to the three routes that check the e-mail rule. What mail servers refuse is
// the rule's 422 and is never handed to the mail library (which answered 500 before). What the
// rule takes may still be refused by the mail peer (its own limit), which is not the rule's
// business.
TEST_F(HostileInputTest, AddressesAtAndPastEveryBound) {
  const std::string local64(64, 'a'), label63(63, 'b');
  struct Case {
    std::string name, address;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"local part of 1,000", std::string(1000, 'a') + "@example.com", false},
      {"local part of 65", std::string(65, 'a') + "@example.com", false},
      {"local part of 600", std::string(600, 'a') + "@example.com", false},
      {"local part of 64", local64 + "@example.com", true},
      {"many short labels", "a@" + Repeat("b.", 700) + "com", false},
      {"label of 64", "a@" + std::string(64, 'b') + ".com", false},
      {"label of 63", "a@" + label63 + ".com", true},
      {"address of 255", local64 + "@" + label63 + "." + label63 + "." + std::string(59, 'c') + ".id", false},
      {"address of 254", local64 + "@" + label63 + "." + label63 + "." + std::string(58, 'c') + ".id", true},
      {"label ends with a hyphen", "a@b-.com", false},
      {"empty label", "a@b..com", false},
  };
  ASSERT_EQ(cases[7].address.size(), 255u);
  ASSERT_EQ(cases[8].address.size(), 254u);
  for (const Case& c : cases) {
    const support::HttpReply otp = app_->Post("/users/otp-request", {{"email", c.address}});
    const support::HttpReply user =
        app_->Post("/users", {{"username", "hostile"}, {"email", c.address}, {"fullname", "Hostile"},
                              {"userLevelId", 1}, {"userRoleId", 1}, {"password", "Pw-12345678"}});
    const support::HttpReply edit = app_->Put("/users/999999", {{"email", c.address}});
    for (const support::HttpReply* r : {&otp, &user, &edit}) {
      if (c.valid) {
        EXPECT_NE(Message(*r, "Email"), "Email must be a valid email address") << c.name << ": " << r->body;
      } else {
        EXPECT_EQ(r->status, 422) << c.name << ": " << r->body;
        EXPECT_EQ(Message(*r, "Email"), "Email must be a valid email address") << c.name << ": " << r->body;
      }
    }
    ExpectAlive(c.name);
  }
}

// Nested far deeper than any record, in JSON and XML, on every family of body routes: refused as
// malformed (400) or by the record (422), never a server failure or a crash.
TEST_F(HostileInputTest, DeeplyNestedBodies) {
  const std::vector<std::string> routes = {
      "/provinces", "/articles", "/users", "/users/otp-request", "/users/login", "/feedbacks",
      "/activity-logs", "/article-comments", "/custom-static-pages", "/clients", "/user-roles"};
  for (size_t depth : {1000u, 200000u}) {
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"application/json", Repeat("[", depth) + Repeat("]", depth)},
        {"application/json", Repeat(R"({"a":)", depth) + "1" + Repeat("}", depth)},
        {"application/xml", "<r>" + Repeat("<a>", depth) + Repeat("</a>", depth) + "</r>"},
    };
    for (const std::string& route : routes) {
      for (const auto& [type, body] : bodies) {
        const support::HttpReply r = support::Request(app_->Port(), "POST", route, body, {{"Content-Type", type}});
        const std::string what = route + " " + type + " at depth " + std::to_string(depth);
        EXPECT_GE(r.status, 400) << what << ": " << r.body;
        EXPECT_LT(r.status, 500) << what << ": " << r.body;
      }
      ExpectAlive(route);
    }
  }
}

// Search texts and query values the database cannot take are refused before it sees them; what
// it can take is answered.
TEST_F(HostileInputTest, SearchTextsAndQueryValues) {
  struct Case {
    std::string name, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"50 minus signs", "/articles?q=" + std::string(50, '-'), 422},
      {"minus signs between words", "/articles?q=a%20" + Repeat("-%20", 40) + "b", 422},
      {"30 minus signs", "/articles?q=a%20" + std::string(30, '-') + "b", 200},
      {"minus signs in a phrase", "/articles?q=%22" + std::string(60, '-') + "%22", 200},
      {"not UTF-8", "/articles?q=%FF", 400},
      {"an overlong form", "/articles?q=%C0%AF", 400},
      {"a filter not UTF-8", "/articles?title=%FE%FF", 400},
      {"over 200 characters", "/articles?q=" + std::string(201, 'a'), 422},
      {"a path value not UTF-8", "/provinces/%FF", 400},
  };
  for (const Case& c : cases) {
    const support::HttpReply r = app_->Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    ExpectAlive(c.name);
  }
  EXPECT_EQ(Message(app_->Get("/articles?q=" + std::string(31, '-') + "a"), "Q"),
            "Q must contain at most 30 minus signs outside quotes");
}

// Fields of any size on the routes anyone may write to are refused by their rules, not stored
// whole or handed to a peer.
TEST_F(HostileInputTest, LongFieldsOnPublicWrites) {
  const std::string mb(1024 * 1024, 'x');
  struct Case {
    std::string route;
    boost::json::object body;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"/feedbacks", {{"message", mb}, {"commentFromName", "a"}, {"commentFromEmail", "a@b.id"}}, "Message"},
      {"/feedbacks", {{"message", "a"}, {"commentFromName", mb}, {"commentFromEmail", "a@b.id"}}, "CommentFromName"},
      {"/feedbacks", {{"message", "a"}, {"commentFromName", "a"}, {"commentFromEmail", mb}}, "CommentFromEmail"},
      {"/activity-logs", {{"activityTypeId", 2}, {"url", mb}}, "Url"},
      {"/users/login", {{"username", mb}, {"password", "x"}}, "Username"},
      {"/users/forgot-password", {{"username", mb}}, "Username"},
  };
  for (const Case& c : cases) {
    const support::HttpReply r = app_->Post(c.route, c.body);
    EXPECT_EQ(r.status, 422) << c.route << " " << c.field << ": " << r.body.substr(0, 300);
    EXPECT_FALSE(Message(r, c.field).empty()) << c.route << " " << c.field << ": " << r.body.substr(0, 300);
    ExpectAlive(c.route);
  }
}

// A head is bounded as a whole, however its bytes are spread: a long path, one long header, or
// many lines of one name.
TEST_F(HostileInputTest, LongPathsAndHeads) {
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"a path of 10 KB", "GET /provinces/" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a header of 10 KB", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n"},
      {"200 lines of one name", "GET /ping HTTP/1.1\r\nHost: x\r\n" + Repeat("X-Same: " + std::string(800, 'a') + "\r\n", 200) + "\r\n"},
      {"200 distinct names", [] {
         std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 200; ++i) head += "X-N" + std::to_string(i) + ": " + std::string(800, 'a') + "\r\n";
         return head + "\r\n";
       }()},
  };
  for (const auto& [name, head] : heads) {
    support::RawConnection client(app_->Port(), {.receive_timeout = std::chrono::seconds(5)});
    client.Send(head);
    const support::HttpReply r = client.ReadResponse();
    EXPECT_GE(r.status, 400) << name;
    EXPECT_LT(r.status, 500) << name;
    ExpectAlive(name);
  }
}

}  // namespace
