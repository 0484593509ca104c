// The pure parts of the request chain: limiter windows, encoding choice, client id.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "platform/http/router.h"
#include "platform/middleware/compress.h"
#include "platform/middleware/limiter.h"
#include "platform/middleware/middleware.h"

namespace {

using middleware::Encoding;
using middleware::RateLimiter;

TEST(RateLimiter, FixedWindowCountsRefusedRequestsAndRestartsAtTheEnd) {
  RateLimiter limiter(3, 10);
  for (int i = 1; i <= 3; ++i) {
    auto d = limiter.Hit("1.2.3.4", 100);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 3 - i);
    EXPECT_EQ(d.reset_seconds, 10);
  }
  auto refused = limiter.Hit("1.2.3.4", 105);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.reset_seconds, 5);
  EXPECT_TRUE(limiter.Hit("5.6.7.8", 105).allowed);  // other clients have their own window
  EXPECT_FALSE(limiter.Hit("1.2.3.4", 109).allowed);
  auto next = limiter.Hit("1.2.3.4", 110);  // at the window's end a new one opens
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.remaining, 2);
  EXPECT_EQ(next.reset_seconds, 10);
}

TEST(RateLimiter, DefaultsForZeroOrLess) {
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
  limiter.Hit("192.0.2.2", 1060);  // the first ones have ended
  EXPECT_EQ(limiter.Keys(), 2u);
}

TEST(Compression, EncodingFollowsQualityThenServerPreference) {
  struct Case {
    const char* header;
    Encoding expected;
  };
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
  for (const Case& c : {Case{std::string(id), true}, Case{std::string("{" + id + "}"), true},
                        Case{std::string("not-a-uuid"), false}, Case{std::string(id + "0"), false},
                        Case{std::string(""), false}, Case{42, false}}) {
    http::Ctx ctx(router, request);
    ctx.SetLocal("client_id", c.value);
    auto got = middleware::GetClientID(ctx);
    ASSERT_EQ(got.has_value(), c.present);
    if (got) {
      EXPECT_EQ(boost::uuids::to_string(*got), id);
    }
  }
  http::Ctx without(router, request);
  EXPECT_FALSE(middleware::GetClientID(without));
}

}  // namespace
