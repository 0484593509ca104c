// Password tries are counted as they start, per client address and per username, so no burst
// passes the limit; and a username's count holds back only the addresses that tried it, so
// strangers cannot lock its owner out. What reaches the identity server is counted by a private
// instance of the identity stand-in, from its own log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "support/identity_stand_in.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::Headers;
using support::HttpReply;

constexpr int kLimit = 5;  // [auth] signin-failures

// What a burst of concurrent requests was answered.
struct Burst {
  int reached = 0;  // 401: the identity server refused the password
  int waited = 0;   // 429 with a Retry-After
  int other = 0;
  double seconds = 0;  // from the first request sent to the last reply
};

// Sends `n` requests at once, each made by `send(i)`.
Burst Fire(int n, const std::function<HttpReply(int)>& send) {
  std::atomic<int> reached{0}, waited{0}, other{0};
  std::latch start(n + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      const HttpReply r = send(i);
      if (r.status == 401)
        ++reached;
      else if (r.status == 429 && !r.Header("Retry-After").empty())
        ++waited;
      else
        ++other;
    });
  }
  const auto began = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (std::thread& t : clients) t.join();
  return {reached, waited, other,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
}

// Tries the wait schedule lets through past the allowance within `seconds`: one after 1 s, the
// next 2 s after that, then 4, ...
int ScheduledAfterTheLimit(double seconds) {
  return static_cast<int>(std::floor(std::log2(seconds + 1)));
}

HttpReply Login(const support::TestApp& app, const std::string& username,
                const std::string& password, const std::string& from = "") {
  Headers headers;
  if (!from.empty()) headers.emplace_back("X-Forwarded-For", from);
  return app.Post("/users/login", json::object{{"username", username}, {"password", password}},
                  headers);
}

config::Config SignInConfig() {
  config::Config cfg = support::TestConfig();
  cfg.auth.signin_failures = kLimit;
  cfg.app.trusted_proxies = "127.0.0.1";  // the tests speak from the addresses they name
  return cfg;
}

TEST(SignInLimits, NoBurstOfWrongPasswordsPassesTheLimit) {
  config::Config cfg = SignInConfig();
  const support::IdentityStandIn identity(cfg.keycloak);
  cfg.keycloak = identity.Settings();
  support::TestApp app(cfg);

  // One address, one username.
  const std::string victim = support::Unique("victim");
  Burst b = Fire(200, [&](int) { return Login(app, victim, "wrong"); });
  EXPECT_EQ(b.other, 0);
  EXPECT_EQ(b.reached + b.waited, 200);
  EXPECT_EQ(identity.RefusedGrants(), b.reached)
      << "every 401 is a try the identity server refused";
  EXPECT_GE(b.reached, kLimit);
  EXPECT_LE(b.reached, kLimit + ScheduledAfterTheLimit(b.seconds)) << b.seconds << " s";

  // Many usernames from one address.
  const int before = identity.RefusedGrants();
  b = Fire(40, [&](int i) {
    return Login(app, support::Unique("name" + std::to_string(i)), "wrong", "192.0.2.40");
  });
  EXPECT_EQ(b.other, 0);
  EXPECT_EQ(identity.RefusedGrants() - before, b.reached);
  EXPECT_LE(b.reached, kLimit + ScheduledAfterTheLimit(b.seconds)) << b.seconds << " s";

  // Many addresses on one username: each address has its own try, but not a second one while
  // the username is over its limit.
  const std::string target = support::Unique("target");
  auto from = [](int i) { return "198.51.100." + std::to_string(i + 1); };
  b = Fire(40, [&](int i) { return Login(app, target, "wrong", from(i)); });
  EXPECT_EQ(b.reached, 40);
  b = Fire(40, [&](int i) { return Login(app, target, "wrong-again", from(i)); });
  EXPECT_EQ(b.reached, 0);
  EXPECT_EQ(b.waited, 40);
}

TEST(SignInLimits, StrangersFailuresSlowOnlyTheAddressesTheyComeFrom) {
  config::Config cfg = SignInConfig();
  cfg.logger.level = 2;  // warn: lockouts are logged
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  support::Sql(cfg,
               "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
               "('Head', 'head', 1, true)");
  const support::Account owner = support::CreateAccount(app, 1, 2, "Owner Account");
  ASSERT_FALSE(owner.token.empty());
  const support::LogCapture logs;

  for (int i = 0; i < kLimit; ++i)
    EXPECT_EQ(Login(app, owner.username, "guess", "203.0.113.1").status, 401);
  EXPECT_TRUE(logs.Contains("sign-in locked out")) << "a lockout is logged at warn";

  // Another address has its try; once it failed on the username, it waits with the username.
  EXPECT_EQ(Login(app, owner.username, "guess", "203.0.113.2").status, 401);
  HttpReply r = Login(app, owner.username, owner.password, "203.0.113.2");
  EXPECT_EQ(r.status, 429) << r.body;

  // The owner, from an address of their own, signs in.
  r = Login(app, owner.username, owner.password, "192.0.2.7");
  EXPECT_EQ(r.status, 200) << r.body;

  // The strangers' addresses still wait, whatever password they send.
  r = Login(app, owner.username, owner.password, "203.0.113.1");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_GE(std::stoi(r.Header("Retry-After")), 1);
}

}  // namespace
