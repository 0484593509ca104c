// The global request chain over real HTTP and a real PostgreSQL: limiter, compression,
// recovery, CORS, sessions with CSRF, the session store, monitor, metrics and profiling.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "app/database/database.h"
#include "platform/api/document.h"
#include "platform/api/response.h"
#include "platform/db/values.h"
#include "platform/http/server.h"
#include "platform/middleware/middleware.h"
#include "platform/middleware/storage.h"
#include "support/test_app.h"

namespace {

using support::HttpReply;
using support::TestApp;
using namespace std::chrono_literals;

// ---- helpers --------------------------------------------------------------------------------

std::string Inflate(const std::string& data) {  // gzip or zlib, told apart by the header
  z_stream zs{};
  // 15 is the largest window zlib allows, and adding 32 makes it detect a gzip or zlib header by
  // itself, so one function serves both encodings.
  inflateInit2(&zs, 15 + 32);
  // zlib declares the input pointer non-const unless told otherwise; inflate only reads from it,
  // so the cast doesn't lead to a write into `data`.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // Each round decodes up to 16384 bytes and appends only what was written, the buffer size less
  // `avail_out`. Input that is cut short ends the loop with a code other than Z_STREAM_END, which
  // throws after the stream has been released.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

// The one-shot decoder needs its output space up front. One spare byte lets a body that is a byte
// too long decode and show up as a mismatch in the caller; anything longer is reported as a decode
// failure.
std::string Unbrotli(const std::string& data, size_t expected_size) {
  std::string out(expected_size + 1, '\0');
  // Passed in as the capacity and overwritten with the decoded length, to which the string is then
  // cut.
  size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    throw std::runtime_error("brotli decode failed");
  out.resize(size);
  return out;
}

// Set-Cookie headers by cookie name.
std::map<std::string, std::string> SetCookies(const std::vector<std::string>& headers) {
  // Each value is the whole header, attributes included, so tests can inspect expiry and flags.
  // When a name occurs twice the later header wins.
  std::map<std::string, std::string> out;
  for (const auto& h : headers) out[h.substr(0, h.find('='))] = h;
  return out;
}
std::map<std::string, std::string> SetCookies(const HttpReply& r) { return SetCookies(r.AllHeaders("Set-Cookie")); }

// Cuts the text between the first '=' and the first ';'. For "csrf_=abc; path=/" the '=' is at 5
// and the ';' at 9, so three characters from position 6 give "abc". Without a ';' the count
// becomes huge and substr stops at the end of the string.
std::string CookieValue(const std::string& set_cookie) {
  const size_t eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

// The samples of a scrape in the order written: "name{labels}" and the value.
std::vector<std::pair<std::string, double>> Samples(const std::string& body) {
  // A vector rather than a map, because the histogram test depends on the order in which the
  // buckets were written.
  std::vector<std::pair<std::string, double>> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, since a label value may contain spaces itself. A line with a
    // trailing timestamp would be misread, so the scrape must not write any.
    const size_t space = line.rfind(' ');
    out.emplace_back(line.substr(0, space), std::stod(line.substr(space + 1)));
  }
  return out;
}

// The value of one sample; -1 when the scrape has none.
double Sample(const std::vector<std::pair<std::string, double>>& samples, const std::string& key) {
  for (const auto& [k, v] : samples)
    if (k == key) return v;
  // The samples the tests look up are counts, sizes or times and can't be negative. An expectation
  // of at least 0 therefore still tells a sample that is present from a missing one.
  return -1;
}

// Compares the 15 characters of the prefix without regard to case, as header names are
// case-insensitive. The size check requires at least one character after the prefix.
bool HasAnyCorsHeader(const HttpReply& r) {
  for (const auto& [k, v] : r.headers)
    if (k.size() > 15 && strncasecmp(k.c_str(), "Access-Control-", 15) == 0) return true;
  return false;
}

// The database is reset once for the whole suite, not before each test, so rows left by one test
// are visible to the next. Tests that depend on the contents of a table must clear it or work with
// keys of their own.
class MiddlewareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { support::ResetDatabase(support::TestConfig()); }
  // The applications here silence the process-wide log; suites after this one expect the
  // default level.
  static void TearDownTestSuite() { logging::SetMinimumLevel(logging::Level::kDebug); }
};

// The chain on its own router and server, with routes a test adds behind it: faults, streams,
// and requests dispatched as if they had come over TLS.
class Chain {
 public:
  // Order matters here. The tables must exist before requests use them, the middleware is
  // registered before the test's routes so that it stands in front of them, and the server starts
  // last, when the router is complete. Port 0 lets the system choose a free port, which Port()
  // reports.
  Chain(config::Config cfg, const std::function<void(http::Router&)>& routes)
      : cfg_(std::move(cfg)), db_(cfg_, logging::Default(), 4), middleware_(router_, cfg_) {
    router_.SetErrorHandler(api::ErrorHandler);
    db_.Connect();
    // An EXPECT, since the fatal assertions of GoogleTest return from the function and can't be
    // used in a constructor.
    EXPECT_TRUE(app::MigrateModels(db_));
    api::Routes documented(router_, document_);
    middleware_.Register(db_, documented);
    routes(router_);
    server_ = std::make_unique<http::Server>(http::ServerOptions{.name = "test"}, router_);
    server_->Start("127.0.0.1:0");
  }
  ~Chain() {
    // The reverse of the start: the server goes first, with two seconds for requests still
    // running, so that none of them reaches a middleware or a database that is already stopped.
    server_->Shutdown(2s);
    middleware_.Stop();
    db_.Shutdown();
  }
  uint16_t Port() const { return server_->Port(); }
  HttpReply Get(const std::string& path, const support::Headers& h = {}) const {
    return support::Request(Port(), "GET", path, "", h);
  }

  struct Reply {
    int status;
    std::string body;
    std::vector<std::string> set_cookies;
  };
  // Runs one request through the router directly, as the server would hand it over.
  Reply Dispatch(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                 bool secure) const {
    // Skips the socket and the HTTP parser but goes through the same router, so the registered
    // middleware still runs. The `secure` flag is what makes a request count as HTTPS, which lets
    // the Referer rule be tested without a certificate.
    http::RequestData data;
    data.method = method;
    data.target = target;
    for (const auto& [k, v] : headers) data.headers.emplace_back(k, v);
    data.remote_ip = "127.0.0.1";
    data.secure = secure;
    http::ResponseData r = router_.Dispatch(data);
    Reply out{r.status, r.body, {}};
    // Set-Cookie may occur several times in one response, so the values are collected in a list
    // instead of looked up by name.
    for (const auto& [k, v] : r.headers)
      if (http::IEquals(k, "Set-Cookie")) out.set_cookies.push_back(v);
    return out;
  }

 private:
  // Members are built in this order and destroyed in reverse. The configuration must come first,
  // because the database and the middleware are built from the member after the constructor
  // argument has been moved from; the server is last, as it serves the router above it.
  config::Config cfg_;
  http::Router router_;
  api::Document document_;
  db::Database db_;
  middleware::Middleware middleware_;
  std::unique_ptr<http::Server> server_;
};

// ---- rate limiter ---------------------------------------------------------------------------

TEST_F(MiddlewareTest, BehindATrustedProxyEachClientIsLimitedAndRecordedByItsOwnAddress) {
  auto cfg = support::TestConfig();
  // With one request per window, the second request of a client is refused, so each status shows
  // whom the limiter took the client to be. Sixty seconds keep the window open for the whole test.
  cfg.middleware.limiter = {.enable = true, .max = 1, .expiration_seconds = 60};
  cfg.app.trusted_proxies = "127.0.0.1";
  TestApp app(cfg);
  // The client is the last entry of the list, the one the trusted proxy added; earlier entries are
  // whatever the sender wrote. The third request names that last entry alone and is refused, which
  // proves both were counted as one client.
  EXPECT_EQ(app.Get("/ping", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.1"}}).status, 200);
  EXPECT_EQ(app.Get("/ping", {{"X-Forwarded-For", "203.0.113.2"}}).status, 200);
  EXPECT_EQ(app.Get("/ping", {{"X-Forwarded-For", "203.0.113.1"}}).status, 429);
  // The visitor address an activity records is the client's, not the header as sent.
  cfg.middleware.limiter.enable = false;
  cfg.app.trusted_proxies = "127.0.0.1";
  {
    TestApp proxied(cfg);
    const auto reply = proxied.Post("/activity-logs", boost::json::object{{"activityTypeId", 1}, {"url", "/a"}},
                                    {{"X-Forwarded-For", "6.6.6.6, 203.0.113.1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Json().at("data").at("visitor_ip"), "203.0.113.1");
  }
  // From a peer that is not trusted, the header changes nothing: one client, one limit.
  cfg.middleware.limiter.enable = true;
  // The test connects from loopback, which lies outside this network, so the two different
  // forwarded addresses fall into one window and the second request is refused.
  cfg.app.trusted_proxies = "10.0.0.0/8";
  TestApp direct(cfg);
  EXPECT_EQ(direct.Get("/ping", {{"X-Forwarded-For", "203.0.113.1"}}).status, 200);
  EXPECT_EQ(direct.Get("/ping", {{"X-Forwarded-For", "203.0.113.2"}}).status, 429);
}

TEST_F(MiddlewareTest, LimiterRefusesTheFourthRequestUntilTheWindowEnds) {
  auto cfg = support::TestConfig();
  // A two-second window keeps the wait at the end short, but the three allowed requests and the
  // refused ones must all fit into it.
  cfg.middleware.limiter = {.enable = true, .max = 3, .expiration_seconds = 2};
  TestApp app(cfg);
  for (int i = 1; i <= 3; ++i) {
    auto r = app.Get("/ping");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.Header("X-RateLimit-Limit"), "3");
    // Counts down to 2, 1 and 0: the current request is already included, and the one that reports
    // 0 is still served.
    EXPECT_EQ(r.Header("X-RateLimit-Remaining"), std::to_string(3 - i));
    const int reset = std::stoi(r.Header("X-RateLimit-Reset"));
    EXPECT_TRUE(reset >= 0 && reset <= 2) << reset;
  }
  auto refused = app.Get("/ping");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too Many Requests");
  const int retry = std::stoi(refused.Header("Retry-After"));
  EXPECT_TRUE(retry >= 0 && retry <= 2) << retry;
  // The reply helper gives an empty string for an absent header, so this says a refusal carries no
  // remaining count.
  EXPECT_EQ(refused.Header("X-RateLimit-Remaining"), "");
  // Unknown routes are limited too: the limiter stands before routing.
  EXPECT_EQ(app.Get("/nothing").status, 429);

  // One second more than announced, since the header gives whole seconds and the window may end a
  // fraction later.
  std::this_thread::sleep_for(std::chrono::seconds(retry + 1));
  auto again = app.Get("/ping");
  EXPECT_EQ(again.status, 200);
  // Back to 2 of 3, so the new window starts from zero and the refused requests weren't carried
  // over.
  EXPECT_EQ(again.Header("X-RateLimit-Remaining"), "2");
}

TEST_F(MiddlewareTest, LimiterOffSendsNoLimitHeaders) {
  TestApp app;  // the test configuration leaves the limiter off
  // More requests than any limit set in these tests, so a limiter left on with one of those limits
  // would show up as a refusal.
  for (int i = 0; i < 8; ++i) {
    auto r = app.Get("/ping");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-RateLimit-Limit"), "");
  }
}

// ---- compression ----------------------------------------------------------------------------

TEST_F(MiddlewareTest, CompressionDecodesToTheSameBodyInEveryEncodingAndLevel) {
  // All three levels must compress; -1, tested below, is the level that switches compression off.
  for (int level : {0, 1, 2}) {
    auto cfg = support::TestConfig();
    cfg.middleware.compress = {.enable = true, .level = level};
    TestApp app(cfg);
    // Sent without Accept-Encoding, this is the reference the decoded bodies are compared with.
    // The size check makes sure the document is large enough to be compressed at all.
    const HttpReply plain = app.Get("/swagger/doc.json");
    ASSERT_EQ(plain.status, 200);
    ASSERT_GT(plain.body.size(), 1000u);
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    // Needed on the uncompressed reply too: a shared cache could otherwise hand a compressed copy
    // to a client that can't decode it, or the other way round.
    EXPECT_NE(plain.Header("Vary").find("Accept-Encoding"), std::string::npos);

    struct Case {
      const char* accept;
      const char* encoding;
    };
    // With equal weights br is preferred over gzip and deflate. In the last case br has weight 0.1
    // while gzip has the implicit weight 1, so the client's preference overrides that of the
    // server.
    for (const Case& c : {Case{"gzip", "gzip"}, Case{"deflate", "deflate"}, Case{"br", "br"},
                          Case{"gzip, deflate, br", "br"}, Case{"br;q=0.1, gzip", "gzip"}}) {
      const HttpReply r = app.Get("/swagger/doc.json", {{"Accept-Encoding", c.accept}});
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.Header("Content-Encoding"), c.encoding) << c.accept << " level " << level;
      EXPECT_NE(r.Header("Vary").find("Accept-Encoding"), std::string::npos);
      EXPECT_LT(r.body.size(), plain.body.size());
      // Brotli data has no header that Inflate could recognise, so it needs its own decoder, which
      // also has to know the expected size.
      const std::string decoded = std::string(c.encoding) == "br" ? Unbrotli(r.body, plain.body.size()) : Inflate(r.body);
      EXPECT_EQ(decoded, plain.body) << c.accept << " level " << level;
    }
    // Small bodies are not worth it.
    EXPECT_EQ(app.Get("/ping", {{"Accept-Encoding", "gzip"}}).Header("Content-Encoding"), "");
  }
}

TEST_F(MiddlewareTest, CompressionOffOrLevelNoneSendsBodiesAsTheyAre) {
  // Two separate ways to switch compression off: the flag, with an otherwise working level, and
  // the level, with the flag on.
  for (auto setting : {config::CompressConfig{.enable = false, .level = 1},
                       config::CompressConfig{.enable = true, .level = -1}}) {
    auto cfg = support::TestConfig();
    cfg.middleware.compress = setting;
    TestApp app(cfg);
    const HttpReply r = app.Get("/swagger/doc.json", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), "");
    // A body that still parses as JSON was not compressed behind the back of the missing header.
    EXPECT_NO_THROW(boost::json::parse(r.body));
  }
}

// A body produced in chunks while it is sent.
class Counting : public http::BodyStream {
 public:
  // Each call fills one block with the next letter and returns its size; the fourth call returns
  // 0, which ends the stream. Blocks are counted per call, so the test's expected 50000 of each
  // letter holds only while the server reads with a buffer of at least that size.
  size_t Read(char* buffer, size_t size) override {
    if (sent_ >= 3) return 0;
    const size_t n = std::min<size_t>(size, 50000);
    std::fill(buffer, buffer + n, static_cast<char>('a' + sent_++));
    return n;
  }

 private:
  int sent_ = 0;
};

TEST_F(MiddlewareTest, StreamedBodiesStillStreamWithCompressionOn) {
  auto cfg = support::TestConfig();
  cfg.middleware.compress = {.enable = true, .level = 2};
  // The length of the stream isn't known when the headers go out, hence chunked transfer. Though
  // the client accepts gzip and br, the body must pass uncompressed; compressing it whole would
  // mean collecting it in memory first.
  Chain chain(cfg, [](http::Router& r) {
    r.Get("/stream", [](http::Ctx& c) { c.SendStream(std::make_unique<Counting>(), "text/plain"); });
  });
  const HttpReply r = chain.Get("/stream", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.body, std::string(50000, 'a') + std::string(50000, 'b') + std::string(50000, 'c'));
}

// ---- recovery -------------------------------------------------------------------------------

void FaultRoutes(http::Router& r) {
  // One route for each kind of thrown value: a standard exception, a C string and a number. C++
  // can throw any type, so a handler that catches only std::exception would miss the last two.
  r.Get("/fault/error", [](http::Ctx&) { throw std::runtime_error("boom"); });
  r.Get("/fault/text", [](http::Ctx&) { throw "plain text fault"; });
  r.Get("/fault/number", [](http::Ctx&) { throw 42; });
  r.Get("/fine", [](http::Ctx& c) { c.Send("fine", "text/plain"); });
}

TEST_F(MiddlewareTest, RecoveryTurnsFaultsIntoTheErrorEnvelopeAndKeepsServing) {
  Chain chain(support::TestConfig(), FaultRoutes);
  struct Case {
    const char* path;
    const char* body;
  };
  for (const Case& c : {Case{"/fault/error", R"({"success":false,"code":500,"messages":["boom"]})"},
                        Case{"/fault/text", R"({"success":false,"code":500,"messages":["plain text fault"]})"},
                        Case{"/fault/number", R"({"success":false,"code":500,"messages":["42"]})"}}) {
    const HttpReply r = chain.Get(c.path);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body, c.body);
    // A normal request after each fault shows that the server outlived it and that nothing of the
    // error reached the next response.
    const HttpReply next = chain.Get("/fine");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "fine");
  }
}

TEST_F(MiddlewareTest, WithRecoveryOffAFaultIsStillAnsweredButWithoutItsText) {
  auto cfg = support::TestConfig();
  // The router's own error handler is now the last stop. It still reports the text of a standard
  // exception, but a thrown C string becomes "unknown error", because turning other types into
  // text is the work of the recovery step.
  cfg.middleware.recover.enable = false;
  Chain chain(cfg, FaultRoutes);
  EXPECT_EQ(chain.Get("/fault/error").body, R"({"success":false,"code":500,"messages":["boom"]})");
  EXPECT_EQ(chain.Get("/fault/text").body, R"({"success":false,"code":500,"messages":["unknown error"]})");
  EXPECT_EQ(chain.Get("/fine").status, 200);
}

// ---- CORS -----------------------------------------------------------------------------------

TEST_F(MiddlewareTest, CorsAnswersPreflightsAndEchoesOnlyListedOrigins) {
  auto cfg = support::TestConfig();
  // The list is split at commas and the blank after a comma doesn't count: the second origin is
  // the one used in the first preflight and must match.
  cfg.middleware.cors = {.enable = true, .allow_origins = "http://localhost:3000, https://dealer.example"};
  TestApp app(cfg);
  const support::Headers preflight = {{"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "Content-Type"}};

  auto listed = preflight;
  listed.emplace_back("Origin", "https://dealer.example");
  // A preflight is answered by the CORS step itself with 204 and no body, although the route may
  // not handle OPTIONS.
  HttpReply r = support::Request(app.Port(), "OPTIONS", "/provinces", "", listed);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://dealer.example");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "HEAD, GET, POST, PUT, DELETE, OPTION, PATCH");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Accept, Accept-Language, Authorization, X-Requested-With, "
            "Access-Control-Request-Method, Access-Control-Request-Headers, "
            "Access-Control-Allow-Origin, Access-Control-Allow-Credentials, X-Csrf-Token, Cookie, "
            "Set-Cookie, X-Client-Key");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "12");

  // Preflights for paths no route serves are answered too: they never reach routing.
  auto unlisted = preflight;
  unlisted.emplace_back("Origin", "https://elsewhere.example");
  r = support::Request(app.Port(), "OPTIONS", "/nothing", "", unlisted);
  EXPECT_EQ(r.status, 204);
  // An origin that isn't listed still gets 204 and the general headers, but neither the allowed
  // origin nor the credentials header. It is the browser that blocks the call for lack of them.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "12");

  r = app.Get("/ping", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  // Ordinary responses name the headers a script may read, while Max-Age belongs to preflights
  // only and is absent here.
  EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), "Content-Length, Content-Type");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "");

  // Differs from a listed origin in the port alone, so origins must be compared whole and not by
  // host or prefix.
  r = app.Get("/ping", {{"Origin", "http://localhost:3001"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(MiddlewareTest, CorsOffSendsNoCorsHeadersAtAll) {
  auto cfg = support::TestConfig();
  cfg.middleware.cors = {.enable = false, .allow_origins = "http://localhost:3000"};
  TestApp app(cfg);
  HttpReply r = support::Request(app.Port(), "OPTIONS", "/ping", "",
                                 {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
  // Without the CORS step nothing answers the preflight early, and it runs into normal routing
  // like any other request.
  EXPECT_NE(r.status, 204);
  EXPECT_FALSE(HasAnyCorsHeader(r));
  r = app.Get("/ping", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(HasAnyCorsHeader(r));
}

// ---- sessions and CSRF ----------------------------------------------------------------------

config::Config CsrfConfig() {
  // The base of the CSRF tests. With these settings the responses use a cookie named csrf_ with
  // SameSite=Lax; session-only cookies carry no expiry, so a test that checks expiries has to
  // switch that off.
  auto cfg = support::TestConfig();
  cfg.middleware.csrf = {.enable = true,
                         .cookie_name = "",
                         .cookie_same_site = "",
                         .cookie_secure = false,
                         .cookie_session_only = true,
                         .cookie_http_only = true};
  return cfg;
}

// The two cookie values a client keeps between requests. Cookie() writes the default cookie names,
// so it doesn't suit an application configured with another CSRF cookie name.
struct Browser {
  std::string session;
  std::string token;
  std::string Cookie() const { return "session_id=" + session + "; csrf_=" + token; }
};

// Asks without cookies, so each call starts a new session. A missing cookie makes `at` throw and
// ends the test, and the token in the body must equal the one in the cookie.
Browser FetchToken(const TestApp& app) {
  const HttpReply r = app.Get("/csrf-token");
  EXPECT_EQ(r.status, 200);
  const auto cookies = SetCookies(r);
  Browser b{CookieValue(cookies.at("session_id")), CookieValue(cookies.at("csrf_"))};
  EXPECT_EQ(r.body, R"({"csrf_token":")" + b.token + R"(","success":true})");
  return b;
}

TEST_F(MiddlewareTest, CsrfTokenRouteStartsASessionAndSetsTheCookie) {
  const auto cfg = CsrfConfig();
  TestApp app(cfg);
  const HttpReply r = app.Get("/csrf-token");
  ASSERT_EQ(r.status, 200);
  const auto cookies = SetCookies(r);
  ASSERT_TRUE(cookies.count("session_id") && cookies.count("csrf_")) << r.body;
  const std::string token = CookieValue(cookies.at("csrf_"));
  EXPECT_EQ(token.size(), 36u);
  // In the text form of a UUID the version digit follows eight digits, a dash, four digits and a
  // dash, which puts it at index 14.
  EXPECT_EQ(token[14], '4');  // version 4
  EXPECT_EQ(r.body, R"({"csrf_token":")" + token + R"(","success":true})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_NE(r.Header("Vary").find("Cookie"), std::string::npos);
  // Session-only, http-only, Lax by default, not secure.
  for (const auto& [name, header] : cookies) {
    EXPECT_EQ(header.find("expires"), std::string::npos) << header;
    EXPECT_NE(header.find("HttpOnly"), std::string::npos) << header;
    EXPECT_NE(header.find("SameSite=Lax"), std::string::npos) << header;
    // The search is case-sensitive and expects the lower-case spelling the server writes. The next
    // test looks for the same spelling where the attribute must be present; keep the two in step,
    // or this check would pass without testing anything.
    EXPECT_EQ(header.find("secure"), std::string::npos) << header;
  }

  // The same browser keeps its token and session while the token lives.
  const Browser b{CookieValue(cookies.at("session_id")), token};
  const HttpReply again = app.Get("/csrf-token", {{"Cookie", b.Cookie()}});
  EXPECT_EQ(again.body, R"({"csrf_token":")" + token + R"(","success":true})");
  // The session cookie is sent again even though the session is the same, with the value
  // unchanged.
  EXPECT_EQ(SetCookies(again).count("session_id"), 1u);
  EXPECT_EQ(CookieValue(SetCookies(again).at("session_id")), b.session);
}

TEST_F(MiddlewareTest, CsrfCookieAttributesFollowTheSettings) {
  auto cfg = CsrfConfig();
  // Every setting is the opposite of, or different from, the base configuration. The loop checks
  // both cookies, since the session cookie takes its attributes from the CSRF settings as well;
  // only the name is its own.
  cfg.middleware.csrf.cookie_name = "xsrf";
  cfg.middleware.csrf.cookie_same_site = "none";
  cfg.middleware.csrf.cookie_secure = true;
  cfg.middleware.csrf.cookie_session_only = false;
  cfg.middleware.csrf.cookie_http_only = false;
  TestApp app(cfg);
  const auto cookies = SetCookies(app.Get("/csrf-token"));
  ASSERT_TRUE(cookies.count("xsrf") && cookies.count("session_id"));
  for (const auto& [name, header] : cookies) {
    EXPECT_NE(header.find("SameSite=None"), std::string::npos) << header;
    EXPECT_NE(header.find("secure"), std::string::npos) << header;
    EXPECT_NE(header.find("expires="), std::string::npos) << header;
    EXPECT_EQ(header.find("HttpOnly"), std::string::npos) << header;
  }
}

TEST_F(MiddlewareTest, UnsafeMethodsNeedTheTokenInHeaderCookieAndSession) {
  const auto cfg = CsrfConfig();
  TestApp app(cfg);
  const Browser b = FetchToken(app);
  // An empty object fails validation with 422, which can only come from behind the CSRF check. So
  // 422 means "let through" and 403 "refused", and no province is created.
  const boost::json::value empty = boost::json::object{};

  // With header and cookie the request reaches the handler (which validates the empty body).
  HttpReply passed = app.Post("/provinces", empty, {{"Cookie", b.Cookie()}, {"X-Csrf-Token", b.token}});
  EXPECT_EQ(passed.status, 422) << passed.body;
  EXPECT_EQ(CookieValue(SetCookies(passed).at("csrf_")), b.token);

  struct Case {
    const char* name;
    support::Headers headers;
    const char* reason;
  };
  // A well-formed token the session doesn't know. Sent in the header alone it differs from the
  // cookie and is "invalid"; sent in both places they agree, and only the lookup in the session
  // can refuse it, as "not found".
  const std::string other = middleware::NewUuid();
  // The cases follow the order of the checks: header present, header equal to cookie, token held
  // by the session. Each one passes the checks before the one it is meant to fail, so the reason
  // in the body identifies the step.
  for (const Case& c : {
           Case{"no header", {{"Cookie", b.Cookie()}}, "missing csrf token in header"},
           Case{"empty header", {{"Cookie", b.Cookie()}, {"X-Csrf-Token", ""}}, "missing csrf token in header"},
           Case{"other token", {{"Cookie", b.Cookie()}, {"X-Csrf-Token", other}}, "csrf token invalid"},
           Case{"no cookie", {{"Cookie", "session_id=" + b.session}, {"X-Csrf-Token", b.token}}, "csrf token invalid"},
           Case{"token of no session",
                {{"Cookie", "session_id=" + b.session + "; csrf_=" + other}, {"X-Csrf-Token", other}},
                "csrf token not found"},
       }) {
    const HttpReply r = app.Post("/provinces", empty, c.headers);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, std::string(R"({"error":"CSRF protection: )") + c.reason + "\"}") << c.name;
  }
  // A token the session does not hold also clears the CSRF cookie.
  const HttpReply cleared = app.Post("/provinces", empty,
                                     {{"Cookie", "session_id=" + b.session + "; csrf_=" + other}, {"X-Csrf-Token", other}});
  const std::string set = SetCookies(cleared).at("csrf_");
  // The name is followed at once by ';', so the cookie's value is empty; with an expiry date this
  // is how a server asks a browser to drop a cookie.
  EXPECT_TRUE(set.starts_with("csrf_=;")) << set;
  const auto expires = set.find("expires=");
  ASSERT_NE(expires, std::string::npos) << set;

  // The real token still works afterwards.
  EXPECT_EQ(app.Post("/provinces", empty, {{"Cookie", b.Cookie()}, {"X-Csrf-Token", b.token}}).status, 422);
}

TEST_F(MiddlewareTest, ExpiredTokenInTheSessionIsNotFound) {
  const auto cfg = CsrfConfig();
  TestApp app(cfg);
  // The table's `token` column holds the session id, while the CSRF token sits in the JSON inside
  // `value`. The update sets that token's expiry to 1, one second after the Unix epoch, and leaves
  // the expiry of the session itself alone, so only the token is out of date.
  const Browser b = FetchToken(app);
  support::Sql(cfg, "UPDATE csrf_token_records SET value = convert_to('{\"csrf_token\":{\"token\":\"" + b.token +
                        "\",\"expires\":1}}', 'UTF8') WHERE token = '" + b.session + "'");
  const HttpReply r = app.Post("/provinces", boost::json::object{}, {{"Cookie", b.Cookie()}, {"X-Csrf-Token", b.token}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"CSRF protection: csrf token not found"})");
  // A safe request hands out a fresh token in the same session.
  const HttpReply fresh = app.Get("/csrf-token", {{"Cookie", b.Cookie()}});
  EXPECT_EQ(fresh.status, 200);
  // The cookie still names the expired token, so a new value shows it was replaced rather than
  // extended.
  EXPECT_NE(fresh.Json().at("csrf_token").as_string(), b.token);
  EXPECT_EQ(CookieValue(SetCookies(fresh).at("session_id")), b.session);
}

TEST_F(MiddlewareTest, UnknownOrExpiredSessionFailsTheRequest) {
  const auto cfg = CsrfConfig();
  TestApp app(cfg);
  // A session id the store doesn't know fails the request instead of starting a new session under
  // the client's id.
  HttpReply r = app.Get("/csrf-token", {{"Cookie", "session_id=" + middleware::NewUuid()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false,"code":500,"messages":["record not found"]})");

  const Browser b = FetchToken(app);
  // Here the record's own expiry is moved, not the token's. The store tells an expired record from
  // a missing one, and the two messages make the difference visible to the client.
  support::Sql(cfg, "UPDATE csrf_token_records SET expire_at = now() - interval '1 minute' WHERE token = '" + b.session + "'");
  r = app.Get("/csrf-token", {{"Cookie", b.Cookie()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false,"code":500,"messages":["CSRF token is expired"]})");
  // Without the session cookie the client starts over.
  EXPECT_EQ(app.Get("/csrf-token").status, 200);
}

// A returning request whose session did not change writes nothing while the stored expiries
// would move by less than a minute, and its cookies carry the stored expiries; an expiry a
// minute or more behind, or a changed session, is written again.
TEST_F(MiddlewareTest, AnUnchangedSessionIsWrittenAgainOnlyWhenAnExpiryMovesAMinute) {
  auto cfg = CsrfConfig();
  // Cookies must carry an expiry, as the test compares it with the stored one.
  cfg.middleware.csrf.cookie_session_only = false;
  TestApp app(cfg);
  auto& database = app.App().Database();
  Browser b = FetchToken(app);

  // The stored record: its data, its expiry and the token's, both as a cookie writes them and
  // as seconds.
  struct Stored {
    // The text forms are compared with the cookies and the seconds with each other. The defaulted
    // comparison covers all five fields, so equality means the row's data and both expiries stayed
    // as they were.
    std::string data, expiry, token_expiry;
    int64_t expires = 0, token_expires = 0;
    bool operator==(const Stored&) const = default;
  };
  // Reads the row straight from the table. The token's expiry is a number of Unix seconds inside
  // the JSON and is turned into a timestamp, so both expiries can be written in the date format
  // cookies use. The lambda sees the current `b`, but looks it up by session, which stays the same
  // when the token is replaced later.
  auto stored = [&] {
    const db::Result r = database.ExecOnce(
        "WITH s AS (SELECT convert_from(value, 'UTF8') AS data, expire_at, "
        "to_timestamp((convert_from(value, 'UTF8')::json->'csrf_token'->>'expires')::int8) AS token_expire_at "
        "FROM csrf_token_records WHERE token = $1) "
        "SELECT data, to_char(expire_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"'), "
        "to_char(token_expire_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"'), "
        "extract(epoch FROM expire_at)::int8, extract(epoch FROM token_expire_at)::int8 FROM s",
        db::MakeParams(b.session));
    EXPECT_EQ(r.Rows(), 1);
    // A lambda that returns a value can't use a fatal assertion, so a missing row is reported
    // above and an empty record returned in place of reading outside the result.
    if (r.Rows() != 1) return Stored{};
    return Stored{r.Get(0, 0), r.Get(0, 1), r.Get(0, 2), std::strtoll(r.Get(0, 3), nullptr, 10),
                  std::strtoll(r.Get(0, 4), nullptr, 10)};
  };
  auto expires = [](const HttpReply& r, const std::string& cookie) {
    const std::string set = SetCookies(r).at(cookie);
    // Skips the eight characters of "expires=", then takes the text up to the next ';' or to the
    // end of the header.
    const size_t at = set.find("expires=") + 8;
    return set.substr(at, set.find(';', at) - at);
  };
  auto returning = [&] {
    // The counter belongs to the whole application, so the difference is the cost of this request
    // only if nothing else runs statements through that database meanwhile. Calls to `stored` must
    // stay outside this pair of readings.
    const uint64_t before = database.Stats().statements;
    HttpReply r = app.Get("/csrf-token", {{"Cookie", b.Cookie()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return std::pair{std::move(r), database.Stats().statements - before};
  };

  const Stored first = stored();
  const auto [again, statements] = returning();
  EXPECT_EQ(statements, 1u);  // the read alone
  EXPECT_EQ(stored(), first);
  EXPECT_EQ(std::string(again.Json().at("csrf_token").as_string()), b.token);
  EXPECT_EQ(expires(again, "session_id"), first.expiry);
  EXPECT_EQ(expires(again, "csrf_"), first.token_expiry);

  // The session's expiry two minutes behind: written again, with the data as it was.
  support::Sql(cfg, "UPDATE csrf_token_records SET expire_at = expire_at - interval '2 minutes' WHERE token = '" +
                        b.session + "'");
  const auto [moved, written] = returning();
  // One read and one write.
  EXPECT_EQ(written, 2u);
  const Stored refreshed = stored();
  // At least, not greater: expiries are compared in whole seconds, and the repeated request may
  // fall into the same second as the first.
  EXPECT_GE(refreshed.expires, first.expires);
  // The token's expiry is part of the data and was less than a minute behind, so it stays as it
  // was while the row's own expiry is renewed.
  EXPECT_EQ(refreshed.data, first.data);
  EXPECT_EQ(expires(moved, "session_id"), refreshed.expiry);

  // The token's expiry two minutes behind: the session changes and is written.
  support::Sql(cfg, "UPDATE csrf_token_records SET value = convert_to(replace(convert_from(value, 'UTF8'), '" +
                        std::to_string(first.token_expires) + "', '" + std::to_string(first.token_expires - 120) +
                        "'), 'UTF8') WHERE token = '" + b.session + "'");
  // Guards the step above: had the replacement found no matching number in the JSON, the rest
  // would test an unchanged session.
  ASSERT_EQ(stored().token_expires, first.token_expires - 120);
  const auto [renewed, rewritten] = returning();
  EXPECT_EQ(rewritten, 2u);
  const Stored token_refreshed = stored();
  EXPECT_GE(token_refreshed.token_expires, first.token_expires);
  EXPECT_EQ(std::string(renewed.Json().at("csrf_token").as_string()), b.token);
  EXPECT_EQ(expires(renewed, "csrf_"), token_refreshed.token_expiry);

  // A new token (the cookie names none the session holds) is stored and then accepted.
  b.token = middleware::NewUuid();
  // The made-up token isn't accepted but answered with a newly issued one, which changes the
  // session and so costs a write besides the read.
  const auto [fresh, stored_fresh] = returning();
  EXPECT_EQ(stored_fresh, 2u);
  // Takes over the token from the response; the made-up value would be refused by the request that
  // follows.
  b.token = std::string(fresh.Json().at("csrf_token").as_string());
  EXPECT_EQ(app.Post("/provinces", boost::json::object{}, {{"Cookie", b.Cookie()}, {"X-Csrf-Token", b.token}}).status,
            422);
}

TEST_F(MiddlewareTest, CsrfTokenRouteWithCsrfOff) {
  // The default test configuration has CSRF off, so no token was prepared for the route. It
  // answers with its own error body, whose fields stand in another order than in the general error
  // envelope, and starts no session.
  TestApp app;
  const HttpReply r = app.Get("/csrf-token");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":500,"messages":["Failed to retrieve CSRF token"],"success":false})");
  EXPECT_TRUE(r.AllHeaders("Set-Cookie").empty());
}

TEST_F(MiddlewareTest, OverHttpsTheRefererMustNameThisHost) {
  Chain chain(CsrfConfig(), [](http::Router& r) {
    r.Post("/echo", [](http::Ctx& c) { c.Send("passed", "text/plain"); });
  });
  // Dispatched directly with the secure flag set. The Host header given here is the one the
  // Referer is compared with in the cases below.
  const auto first = chain.Dispatch("GET", "/csrf-token", {{"Host", "shop.test"}}, true);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto cookies = SetCookies(first.set_cookies);
  const std::string token = CookieValue(cookies.at("csrf_"));
  const std::string cookie = "session_id=" + CookieValue(cookies.at("session_id")) + "; csrf_=" + token;

  struct Case {
    bool secure;
    const char* referer;  // nullptr: none
    int status;
    const char* body;
  };
  // Scheme, host and port must all match: plain http and another port are refused as well as a
  // foreign host. Path and query play no part, and text that isn't a URL counts as invalid, not as
  // missing.
  for (const Case& c : {
           Case{true, nullptr, 403, R"({"error":"CSRF protection: referer not supplied"})"},
           Case{true, "https://evil.test/form", 403, R"({"error":"CSRF protection: referer invalid"})"},
           Case{true, "http://shop.test/form", 403, R"({"error":"CSRF protection: referer invalid"})"},
           Case{true, "https://shop.test:8443/form", 403, R"({"error":"CSRF protection: referer invalid"})"},
           Case{true, "::not a url::", 403, R"({"error":"CSRF protection: referer invalid"})"},
           Case{true, "https://shop.test/form?x=1", 200, "passed"},
           Case{false, nullptr, 200, "passed"},  // plain HTTP has no Referer rule
       }) {
    // Cookie, header token and session are valid in each case, so the Referer and the secure flag
    // alone decide the outcome.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "shop.test"}, {"Cookie", cookie}, {"X-Csrf-Token", token}};
    if (c.referer) headers.emplace_back("Referer", c.referer);
    const auto r = chain.Dispatch("POST", "/echo", headers, c.secure);
    EXPECT_EQ(r.status, c.status) << (c.referer ? c.referer : "(none)");
    EXPECT_EQ(r.body, c.body) << (c.referer ? c.referer : "(none)");
  }
}

// ---- session store --------------------------------------------------------------------------

TEST_F(MiddlewareTest, SessionStoreSetReplaceGetExpiredAndReset) {
  const auto cfg = support::TestConfig();
  db::Database database(cfg, logging::Default(), 2);
  database.Connect();
  ASSERT_TRUE(app::MigrateModels(database));
  // Other tests leave their sessions in this table; clearing it leaves only the records this test
  // creates.
  support::Sql(cfg, "DELETE FROM csrf_token_records");
  middleware::PostgresStorage store(database);

  // Holds a zero byte and a byte that isn't valid UTF-8, so the value must be stored as raw bytes.
  // The explicit length is needed, as the string would otherwise end at the zero byte.
  const std::string binary("a\0b\xff", 4);
  store.Set("k", binary, 60s);
  EXPECT_EQ(store.Get("k"), binary);
  const auto created = database.ExecOnce("SELECT created_at, expire_at FROM csrf_token_records WHERE token = 'k'");
  const std::string created_at = created.Get(0, 0), first_expiry = created.Get(0, 1);

  // Saving again replaces the value and extends the expiry; the creation time stays.
  store.Set("k", "second", 3600s);
  EXPECT_EQ(store.Get("k"), "second");
  const auto replaced = database.ExecOnce("SELECT created_at, expire_at, count(*) OVER () FROM csrf_token_records WHERE token = 'k'");
  EXPECT_EQ(std::string(replaced.Get(0, 0)), created_at);
  // Compared as text, which works because the timestamps are written from the year down to the
  // fraction. The lifetime grows from 60 to 3600 seconds, far more than the time between the two
  // calls.
  EXPECT_GT(std::string(replaced.Get(0, 1)), first_expiry);
  // Saving under an existing key must update the row, not add a second one.
  EXPECT_EQ(std::string(replaced.Get(0, 2)), "1");

  // A negative lifetime stores a record that has already expired, so the test needs no waiting.
  store.Set("old", "x", -60s);
  // The inner handler checks the message and throws again, so the outer expectation still sees the
  // exception and its type.
  EXPECT_THROW(
      try { store.Get("old"); } catch (const middleware::ExpiredError& e) {
        EXPECT_STREQ(e.what(), "CSRF token is expired");
        throw;
      },
      middleware::ExpiredError);
  EXPECT_THROW(store.Get("missing"), db::NotFound);

  store.Reset();  // only the expired record goes
  // Before the reset this key gave ExpiredError; NotFound now proves the row is gone and not
  // merely out of date.
  EXPECT_THROW(store.Get("old"), db::NotFound);
  EXPECT_EQ(store.Get("k"), "second");
  store.Delete("k");
  EXPECT_THROW(store.Get("k"), db::NotFound);
  EXPECT_NO_THROW(store.Close());
  database.Shutdown();
}

// ---- monitor and profiling ------------------------------------------------------------------

TEST_F(MiddlewareTest, MonitorPageAndItsFigures) {
  auto cfg = support::TestConfig();
  cfg.middleware.monitor = {.enable = true, .path = "/monitor"};
  TestApp app(cfg);
  // These two requests and the page below feed the figures: three in total, two of them with a 2xx
  // status and one with 4xx. The checks use lower bounds, so further requests don't break them.
  app.Get("/ping");
  app.Get("/nothing");
  const HttpReply page = app.Get("/monitor");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("Server monitor"), std::string::npos);

  // The same path serves both forms; the Accept header selects the figures instead of the page.
  const HttpReply figures = app.Get("/monitor", {{"Accept", "application/json"}});
  ASSERT_EQ(figures.status, 200);
  const auto json = figures.Json().as_object();
  const auto& requests = json.at("requests").as_object();
  EXPECT_GE(requests.at("total").to_number<int64_t>(), 3);
  EXPECT_GE(requests.at("status").at("2xx").to_number<int64_t>(), 2);
  EXPECT_GE(requests.at("status").at("4xx").to_number<int64_t>(), 1);
  EXPECT_GT(json.at("memory").at("resident_bytes").to_number<int64_t>(), 0);
  EXPECT_GT(json.at("threads").to_number<int64_t>(), 1);
  EXPECT_GT(json.at("database").at("max").to_number<int64_t>(), 0);
}

TEST_F(MiddlewareTest, MonitorOffAnswersLikeAnUnknownRoute) {
  auto cfg = support::TestConfig();
  cfg.middleware.monitor = {.enable = false, .path = "/monitor"};
  TestApp app(cfg);
  const HttpReply r = app.Get("/monitor");
  EXPECT_EQ(r.status, 404);
  // The body matches that of a path no route serves, so the answer doesn't reveal that a monitor
  // exists but is off.
  EXPECT_EQ(r.body, R"({"success":false,"code":404,"messages":["Cannot GET /monitor"]})");
}

TEST_F(MiddlewareTest, MetricsCountByRoutePatternWithCumulativeLatencyBuckets) {
  TestApp app;  // the metrics endpoint is on at /metrics for loopback by default
  for (int i = 0; i < 3; ++i) ASSERT_EQ(app.Get("/ping").status, 200);
  // Whether these provinces exist depends on the data in the database, so the statuses are
  // recorded rather than assumed. If both are equal the two requests share one series with count
  // 2, otherwise there are two series with count 1 each.
  const int first = app.Get("/provinces/1").status;
  const int second = app.Get("/provinces/987654").status;
  EXPECT_EQ(app.Get("/no/such/page").status, 404);
  // An invented method is no label of its own: a scanner cannot grow the set of series.
  EXPECT_EQ(support::Request(app.Port(), "BREW", "/ping").status, 405);

  const HttpReply r = app.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = Samples(r.body);
  // Builds the exact text of the sample, so the labels must be written in the order method, route,
  // status.
  const auto requests = [&](const std::string& method, const std::string& route, int status) {
    return Sample(samples, "http_requests_total{method=\"" + method + "\",route=\"" + route + "\",status=\"" +
                               std::to_string(status) + "\"}");
  };
  EXPECT_EQ(requests("GET", "/ping", 200), 3);
  EXPECT_EQ(requests("GET", "/provinces/:id", first), first == second ? 2 : 1) << r.body;
  EXPECT_EQ(requests("GET", "/provinces/:id", second), first == second ? 2 : 1);
  // Requests with different ids must fall under one pattern; a label per id would give a new
  // series for each record asked for.
  EXPECT_EQ(r.body.find("/provinces/1"), std::string::npos) << "a concrete path became a label";
  EXPECT_EQ(requests("GET", "unmatched", 404), 1);
  EXPECT_EQ(requests("other", "unmatched", 405), 1);
  EXPECT_EQ(r.body.find("BREW"), std::string::npos);

  // The histogram of /ping: bounds rising to +Inf, counts cumulative, the last one its count.
  EXPECT_NE(r.body.find("# TYPE http_request_duration_seconds histogram\n"), std::string::npos);
  const std::string bucket = "http_request_duration_seconds_bucket{method=\"GET\",route=\"/ping\",le=\"";
  double bound = 0, cumulative = 0;
  int buckets = 0;
  for (const auto& [key, value] : samples) {
    if (!key.starts_with(bucket)) continue;
    // What follows the prefix is the bound and the two closing characters `"}`. For a rest of
    // `0.5"}`, five characters less two leave "0.5"; std::stod also reads "+Inf" as infinity.
    const double le = std::stod(key.substr(bucket.size(), key.size() - bucket.size() - 2));
    // Bounds must rise strictly in the order written, starting above 0, while counts may stay
    // equal when a bucket adds no request of its own.
    EXPECT_GT(le, bound) << key;
    EXPECT_GE(value, cumulative) << key;
    bound = le, cumulative = value, ++buckets;
  }
  EXPECT_GT(buckets, 5);
  EXPECT_EQ(bound, std::numeric_limits<double>::infinity());
  // After the loop this holds the value of the +Inf bucket, which takes in all three pings and so
  // must equal the histogram's count.
  EXPECT_EQ(cumulative, 3);
  EXPECT_EQ(Sample(samples, "http_request_duration_seconds_count{method=\"GET\",route=\"/ping\"}"), 3);
  EXPECT_GT(Sample(samples, "http_request_duration_seconds_sum{method=\"GET\",route=\"/ping\"}"), 0);

  // Pools and the process.
  EXPECT_GE(Sample(samples, "http_requests_in_flight"), 1);  // the scrape itself
  EXPECT_GT(Sample(samples, "db_pool_connections_max"), 0);
  EXPECT_GE(Sample(samples, "db_pool_connections_open"), 1);
  EXPECT_GT(Sample(samples, "db_statements_total"), 0);
  EXPECT_GT(Sample(samples, "worker_pool_threads"), 0);
  EXPECT_GE(Sample(samples, "worker_pool_queued_jobs"), 0);
  EXPECT_GE(Sample(samples, "object_store_upload_bytes_total"), 0);
  EXPECT_GT(Sample(samples, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(samples, "process_open_fds"), 0);
  const double started = Sample(samples, "process_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The process in question is the one running this test, so its start lies in the past and, for a
  // run shorter than an hour, within the last 3600 seconds.
  EXPECT_GT(started, now - 3600);
  EXPECT_LE(started, now);
}

TEST_F(MiddlewareTest, MetricsCountARequestRefusedBeforeRoutingUnderTheRouteItNamed) {
  auto cfg = support::TestConfig();
  cfg.middleware.limiter = {.enable = true, .max = 1, .expiration_seconds = 60};
  cfg.app.trusted_proxies = "127.0.0.1";  // each forwarded client has a window of its own
  TestApp app(cfg);
  const support::Headers client = {{"X-Forwarded-For", "203.0.113.4"}};
  app.Get("/provinces/5", client);
  // The first request used up this client's window, so this one is refused before routing and no
  // route handler sees it.
  ASSERT_EQ(app.Get("/provinces/6", client).status, 429);
  // Sent without a forwarded address, the scrape counts as the loopback client, whose window is
  // still unused, and isn't refused itself.
  const HttpReply r = app.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  const auto samples = Samples(r.body);
  // The limiter acts before a route is chosen, yet the series must carry the route's pattern and
  // neither the concrete path nor "unmatched".
  EXPECT_EQ(Sample(samples, R"(http_requests_total{method="GET",route="/provinces/:id",status="429"})"), 1) << r.body;
  EXPECT_EQ(Sample(samples, "http_requests_rate_limited_total"), 1);
}

TEST_F(MiddlewareTest, MetricsAndTheMonitorAnswerOnlyTheListedClients) {
  struct Case {
    const char* about;
    std::string path;
    std::vector<std::string> allow;
    std::string trusted_proxies;
    support::Headers headers;
    int status;
  };
  // One entry is a network and one a single address; the list must accept both forms, for IPv4 and
  // IPv6.
  const std::vector<std::string> loopback = {"127.0.0.1/8", "::1"};
  for (const Case& c : {
           Case{"another path", "/internal/figures", loopback, "", {}, 200},
           Case{"a list without this client", "/metrics", {"10.0.0.0/8", "fd00::/8"}, "", {}, 403},
           // Behind a proxy on loopback the client is the one it names, not the proxy.
           Case{"a proxied client outside the list", "/metrics", loopback, "127.0.0.1",
                {{"X-Forwarded-For", "203.0.113.7"}}, 403},
           Case{"a proxied client inside the list", "/metrics", {"203.0.113.0/24"}, "127.0.0.1",
                {{"X-Forwarded-For", "203.0.113.7"}}, 200},
       }) {
    auto cfg = support::TestConfig();
    // The monitor has no list of its own here; the loop expects it to answer with the same status
    // as the metrics, so this one list governs both.
    cfg.middleware.metrics = {.path = c.path, .allow = c.allow};
    cfg.middleware.monitor = {.enable = true, .path = "/monitor"};
    cfg.app.trusted_proxies = c.trusted_proxies;
    TestApp app(cfg);
    const HttpReply r = app.Get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.about;
    // The monitor page answers the same callers.
    EXPECT_EQ(app.Get("/monitor?format=json", c.headers).status, c.status) << c.about;
    if (c.status == 200) {
      EXPECT_NE(r.body.find("http_requests_total"), std::string::npos) << c.about;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.about;
      // A refusal must not give away any figure, not even the name of one.
      EXPECT_EQ(r.body.find("http_"), std::string::npos) << c.about;
    }
    // Moving the endpoint must leave nothing behind at the default path.
    if (c.path != "/metrics") {
      EXPECT_EQ(app.Get("/metrics").status, 404) << c.about;
    }
  }

  auto cfg = support::TestConfig();
  cfg.middleware.metrics.path = "";
  // The temporary application lives until the end of the full expression, so it is still running
  // while the request is answered.
  EXPECT_EQ(TestApp(cfg).Get("/metrics").status, 404);
  // An entry that is no address or network stops the start.
  cfg.middleware.metrics = {.path = "/metrics", .allow = {"127.0.0.1", "localhost"}};
  // A host name in the list must stop the start rather than be skipped, as skipping would silently
  // change who is let in. The braces matter: `TestApp(cfg)` on its own as a statement would
  // declare a variable named cfg.
  EXPECT_THROW(TestApp{cfg}, std::runtime_error);
}

TEST_F(MiddlewareTest, ProfilingReportsWhenOnAndNothingWhenOff) {
  auto cfg = support::TestConfig();
  cfg.middleware.pprof.enable = true;
  {
    TestApp app(cfg);
    struct Case {
      const char* path;
      int status;
      const char* contains;
    };
    // The index answers with and without the final slash. The figure names end in a blank so that
    // the whole name is matched, and an unknown profile gets a 404 with the profiler's own text,
    // which shows that the request did reach it.
    for (const Case& c : {Case{"/debug/pprof/", 200, "href=\"/debug/pprof/threads\""},
                          Case{"/debug/pprof", 200, "/debug/pprof/"},
                          Case{"/debug/pprof/heap", 200, "heap_in_use_bytes "},
                          Case{"/debug/pprof/threads", 200, "tid"},
                          Case{"/debug/pprof/runtime", 200, "requests_total "},
                          Case{"/debug/pprof/nothing", 404, "Unknown profile"}}) {
      const HttpReply r = app.Get(c.path);
      EXPECT_EQ(r.status, c.status) << c.path;
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << "\n" << r.body;
    }
  }
  // The first application has ended with its scope, so this request can only be answered by one
  // started with profiling off.
  cfg.middleware.pprof.enable = false;
  TestApp app(cfg);
  EXPECT_EQ(app.Get("/debug/pprof/heap").status, 404);
}

}  // namespace
