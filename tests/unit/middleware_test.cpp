// The pure parts of the request chain: limiter windows, encoding choice, client id, the
// metrics' text format and their table of routes.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/http/router.h"
#include "platform/middleware/compress.h"
#include "platform/middleware/exposition.h"
#include "platform/middleware/limiter.h"
#include "platform/middleware/middleware.h"

namespace {

using middleware::Encoding;
using middleware::RateLimiter;

// The clock is an argument, so the test moves time by hand. The first hit at 100 opens a window of
// 10 seconds, and the hits up to 109 all fall inside it.
TEST(RateLimiter, FixedWindowCountsRefusedRequestsAndRestartsAtTheEnd) {
  RateLimiter limiter(3, 10);
  for (int i = 1; i <= 3; ++i) {
    auto d = limiter.Hit("1.2.3.4", 100);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 3 - i);
    EXPECT_EQ(d.reset_seconds, 10);
  }
  // The fourth hit exceeds the limit of 3, and the reset time counts down to the window's end: 110
  // - 105 = 5.
  auto refused = limiter.Hit("1.2.3.4", 105);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.reset_seconds, 5);
  EXPECT_TRUE(limiter.Hit("5.6.7.8", 105).allowed);  // other clients have their own window
  EXPECT_FALSE(limiter.Hit("1.2.3.4", 109).allowed);
  // The end is exclusive: 100 + 10 = 110 already belongs to the next window. The refused hits at
  // 105 and 109 did not push the end back, or this one would be refused too.
  auto next = limiter.Hit("1.2.3.4", 110);  // at the window's end a new one opens
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.remaining, 2);
  EXPECT_EQ(next.reset_seconds, 10);
}

TEST(RateLimiter, DefaultsForZeroOrLess) {
  // One argument is zero and the other negative, so both kinds of unusable setting are seen to
  // fall back, each on its own default.
  RateLimiter limiter(0, -1);
  EXPECT_EQ(limiter.Max(), 5);
  EXPECT_EQ(limiter.WindowSeconds(), 60);
}

TEST(RateLimiter, EndedWindowsAreDropped) {
  RateLimiter limiter(5, 60);
  for (int i = 0; i < 10000; ++i) limiter.Hit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1000);
  EXPECT_EQ(limiter.Keys(), 10000u);
  limiter.Hit("192.0.2.1", 1030);  // the old windows are still open
  EXPECT_EQ(limiter.Keys(), 10001u);
  // At 1060 the windows opened at 1000 are over and go as part of this hit. What stays is the
  // window opened at 1030, which runs to 1090, and the one this hit opens.
  limiter.Hit("192.0.2.2", 1060);  // the first ones have ended
  EXPECT_EQ(limiter.Keys(), 2u);
}

TEST(Compression, EncodingFollowsQualityThenServerPreference) {
  struct Case {
    const char* header;
    Encoding expected;
  };
  // The highest quality wins, and a tie goes to brotli first, then gzip. A star stands for
  // encodings not named: in "*;q=0.1, deflate" deflate has quality 1 against brotli's 0.1, while
  // in "br;q=0, *" brotli is ruled out by name, so the star yields gzip.
  for (const Case& c : {
           Case{"", Encoding::kNone},
           Case{"identity", Encoding::kNone},
           Case{"gzip", Encoding::kGzip},
           Case{"deflate", Encoding::kDeflate},
           Case{"br", Encoding::kBrotli},
           Case{"gzip, deflate, br", Encoding::kBrotli},
           Case{"GZIP, Deflate", Encoding::kGzip},
           Case{"br;q=0.5, gzip;q=0.8", Encoding::kGzip},
           Case{"br;q=0, gzip;q=0", Encoding::kNone},
           Case{"*", Encoding::kBrotli},
           Case{"*;q=0.1, deflate", Encoding::kDeflate},
           Case{"br;q=0, *", Encoding::kGzip},
       }) {
    EXPECT_EQ(middleware::ChooseEncoding(c.header), c.expected) << c.header;
  }
}

TEST(Compression, AlreadyPackedTypesAreLeftAlone) {
  EXPECT_TRUE(middleware::CompressibleType("application/json"));
  EXPECT_TRUE(middleware::CompressibleType("text/html; charset=utf-8"));
  // SVG is XML text and shrinks well, so the image/ prefix alone must not rule a type out.
  EXPECT_TRUE(middleware::CompressibleType("image/svg+xml"));
  EXPECT_FALSE(middleware::CompressibleType("image/png"));
  EXPECT_FALSE(middleware::CompressibleType("application/zip"));
  EXPECT_FALSE(middleware::CompressibleType("video/mp4"));
}

TEST(ClientId, OnlyAUuidCounts) {
  http::Router router;
  http::RequestData request;
  request.method = "GET";
  request.target = "/";
  const std::string id = "0b5f8c1e-3a8d-4c4e-9d7a-2f4b6e8a1c3d";
  struct Case {
    std::any value;
    bool present;
  };
  // The braced form is accepted and one character too many is refused. The 42 is an int inside the
  // std::any, which must give no id instead of an exception from the cast.
  for (const Case& c : {Case{std::string(id), true}, Case{std::string("{" + id + "}"), true},
                        Case{std::string("not-a-uuid"), false}, Case{std::string(id + "0"), false},
                        Case{std::string(""), false}, Case{42, false}}) {
    http::Ctx ctx(router, request);
    ctx.SetLocal("client_id", c.value);
    auto got = middleware::GetClientID(ctx);
    ASSERT_EQ(got.has_value(), c.present);
    if (got) {
      // Both accepted spellings print as the same plain text, so the braces do not survive
      // parsing.
      EXPECT_EQ(boost::uuids::to_string(*got), id);
    }
  }
  // Here the local was never set, which differs from the empty string among the cases above.
  http::Ctx without(router, request);
  EXPECT_FALSE(middleware::GetClientID(without));
}

TEST(Exposition, FamiliesSamplesAndEscapedTexts) {
  middleware::Exposition out;
  // Help text and label values follow different escaping rules: both escape backslashes and line
  // breaks, but a double quote is escaped only in a label value, where it would end the text.
  out.Family("x_total", "counter", "Help with \\ and \"quotes\"\non two lines.");
  out.Sample("x_total", {{"path", "a\\b \"c\"\nd"}, {"code", "200"}}, 3);
  out.Sample("x_total", 0.00025);
  out.Sample("x_total", {{"le", "+Inf"}}, std::numeric_limits<double>::infinity());
  // In the raw literal each backslash stands for itself, so this is the output byte for byte,
  // including the line break after the last sample.
  EXPECT_EQ(out.Take(), R"(# HELP x_total Help with \\ and "quotes"\non two lines.
# TYPE x_total counter
x_total{path="a\\b \"c\"\nd",code="200"} 3
x_total 0.00025
x_total{le="+Inf"} +Inf
)");
  struct Case {
    double value;
    const char* text;
  };
  // These values catch the usual shortcuts: six significant digits would spoil 12345678, and the
  // %g format would write 78 / 1e6 as 7.8e-05. An exponent is still expected for 1e-300.
  for (const Case& c : {Case{10, "10"}, Case{2.5, "2.5"}, Case{12345678, "12345678"}, Case{250 / 1e6, "0.00025"},
                        Case{500 / 1e6, "0.0005"}, Case{78 / 1e6, "0.000078"}, Case{-1, "-1"},
                        Case{1e-300, "1e-300"}, Case{std::nan(""), "NaN"}})
    EXPECT_EQ(middleware::Exposition::Number(c.value), c.text) << c.text;
}

TEST(RouteStats, OneSeriesPerMethodAndPatternAndABoundedSetOfStatuses) {
  // Count takes a route's position in registration order: 0 and 1 are the two identical GET
  // routes, 2 is the POST. Positions 0 and 1 must feed one series.
  http::Router router;
  router.Get("/things/:id", [](http::Ctx&) {});
  router.Get("/things/:id", [](http::Ctx&) {});  // the same method and pattern again
  router.Post("/things", [](http::Ctx&) {});
  middleware::RouteStats stats(router);
  using namespace std::chrono_literals;
  // The HEAD request lands in the GET series, which therefore ends with 3 requests, two of them
  // with status 200.
  stats.Count("GET", 0, 200, 100us);
  stats.Count("HEAD", 1, 200, 2ms);
  stats.Count("GET", 0, 404, 20s);  // past the last bound
  // This sends kStatusSlots + 3 different statuses, once each. The first kStatusSlots get entries
  // of their own and the last three share the entry with status 0.
  for (int status = 200; status < 200 + int(middleware::RouteStats::kStatusSlots) + 3; ++status)
    stats.Count("POST", 2, status, 1ms);
  // An unknown method is recorded as "other", so clients cannot create new series by inventing
  // methods. DELETE below keeps its name and loses only its route.
  stats.Count("BREW", -1, 405, 1ms);
  stats.Count("DELETE", 7, 404, 1ms);  // a route the table does not know: unmatched

  const auto series = stats.Read();
  ASSERT_EQ(series.size(), 4u);
  const auto& things = series[0];
  EXPECT_EQ(things.method, "GET");
  EXPECT_EQ(things.route, "/things/:id");
  EXPECT_EQ(things.count, 3u);
  EXPECT_EQ(things.statuses, (std::vector<std::pair<int, uint64_t>>{{200, 2}, {404, 1}}));
  // Buckets are not cumulative: the 100 us request is alone in the first and the 20 s one alone in
  // the last, where a running total would show 3.
  EXPECT_EQ(things.buckets.front(), 1u);
  EXPECT_EQ(things.buckets.back(), 1u);
  // In microseconds: 100 + 2,000 + 20,000,000.
  EXPECT_EQ(things.latency_sum_us, 20002100u);

  const auto& posts = series[1];
  EXPECT_EQ(posts.route, "/things");
  ASSERT_EQ(posts.statuses.size(), middleware::RouteStats::kStatusSlots + 1);
  EXPECT_EQ(posts.statuses.back(), (std::pair<int, uint64_t>{0, 3}));  // past the slots: "other"

  EXPECT_EQ(series[2].method, "DELETE");
  EXPECT_EQ(series[2].route, "unmatched");
  EXPECT_EQ(series[3].method, "other");
  EXPECT_EQ(series[3].route, "unmatched");
  EXPECT_EQ(series[3].statuses, (std::vector<std::pair<int, uint64_t>>{{405, 1}}));
}

}  // namespace
