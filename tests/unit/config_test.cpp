/*
 * Pins down how configuration text becomes a Config: key matching, defaults, type checks and the
 * accepted forms of single settings. Nearly all tests hand TOML text straight to DecodeConfig, so
 * they need no file; the last one goes through ParseConfig to check where the file is looked for.
 */
#include <gtest/gtest.h>

#include "platform/config/config.h"

namespace {

TEST(Config, TablesAndKeysMatchWithoutRegardToCase) {
  for (const char* text : {"[app]\nname = \"x\"", "[App]\nName = \"x\"", "[APP]\nNAME = \"x\""}) {
    EXPECT_EQ(config::DecodeConfig(text).app.name, "x") << text;
  }
  const auto cfg = config::DecodeConfig("[DB.Postgres]\nDsn = \"d\"\n[Middleware.Csrf]\nCookie-Name = \"c\"");
  EXPECT_EQ(cfg.db_postgres.dsn, "d");
  EXPECT_EQ(cfg.middleware.csrf.cookie_name, "c");
}

TEST(Config, ExactSpellingWinsOverOtherCase) {
  // TOML keys are case-sensitive, so these are two distinct keys and not a duplicate. The exact
  // one comes second here, so taking the first match would fail.
  const auto cfg = config::DecodeConfig("[app]\nNAME = \"upper\"\nname = \"exact\"");
  EXPECT_EQ(cfg.app.name, "exact");
}

TEST(Config, UnknownKeysIgnoredAndAbsentKeysZero) {
  const auto cfg = config::DecodeConfig("[app]\nunknown = 1\n[nothing]\nx = true");
  EXPECT_EQ(cfg.app.name, "");
  EXPECT_EQ(cfg.app.idle_timeout, 0);
  EXPECT_FALSE(cfg.app.prefork);
  EXPECT_EQ(cfg.middleware.limiter.expiration_seconds, 0);
}

TEST(Config, WrongTypesAreErrors) {
  // Text that is no TOML at all must give the same ConfigError as a value of the wrong type, and a
  // list is refused for a single wrong element.
  for (const char* text : {"[app]\nidle-timeout = \"30s\"", "[app]\nprefork = \"yes\"",
                           "[app]\nname = 3", "[middleware.limiter]\nexpiration_seconds = \"60\"",
                           "[logger]\nlevel = \"loud\"", "not toml [",
                           "[middleware.metrics]\nallow = \"127.0.0.1\"", "[middleware.metrics]\nallow = [\"::1\", 1]"}) {
    EXPECT_THROW(config::DecodeConfig(text), config::ConfigError) << text;
  }
  // The same key with a proper integer is accepted, so the first case above fails for its type and
  // not for its name.
  EXPECT_EQ(config::DecodeConfig("[app]\nidle-timeout = 30").app.idle_timeout, 30);
}

TEST(Config, MetricsEndpointDefaultsToLoopbackAndTakesAListOfNetworks) {
  const auto defaults = config::DecodeConfig("").middleware.metrics;
  EXPECT_EQ(defaults.path, "/metrics");
  EXPECT_EQ(defaults.allow, (std::vector<std::string>{"127.0.0.1/8", "::1"}));
  // A given list replaces the default networks instead of adding to them, and an empty path is
  // kept rather than turned back into the default.
  const auto set = config::DecodeConfig("[middleware.metrics]\npath = \"\"\nallow = [\"10.0.0.0/8\", \"fd00::/8\"]");
  EXPECT_EQ(set.middleware.metrics.path, "");
  EXPECT_EQ(set.middleware.metrics.allow, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
}

TEST(Config, VariantWidthsAreSortedPositiveIntegers) {
  EXPECT_EQ(config::DecodeConfig("").media.variant_widths, (std::vector<int64_t>{320, 640, 960, 1280, 1920}));
  // Sorting and dropping the duplicate turns 800, 200, 800 into 200, 800.
  EXPECT_EQ(config::DecodeConfig("[media]\nvariant-widths = [800, 200, 800]").media.variant_widths,
            (std::vector<int64_t>{200, 800}));
  // An empty list, zero, a negative width, a string element and a bare number are each refused.
  for (const char* widths : {"[]", "[0]", "[-5, 10]", "[\"320\"]", "320"}) {
    EXPECT_THROW(config::DecodeConfig(std::string("[media]\nvariant-widths = ") + widths), config::ConfigError)
        << widths;
  }
}

TEST(Config, LoggerLevelByNameOrNumber) {
  struct Case { const char* text; int level; };
  // Names match in any case and map to the same scale as the numbers: trace is -1, debug 0, warn 2
  // and disabled 7.
  for (const Case& c : {Case{"\"DEBUG\"", 0}, Case{"\"debug\"", 0}, Case{"0", 0}, Case{"\"Trace\"", -1},
                        Case{"\"disabled\"", 7}, Case{"3", 3}, Case{"\"warn\"", 2}}) {
    EXPECT_EQ(config::DecodeConfig(std::string("[logger]\nlevel = ") + c.text).logger.level, c.level)
        << c.text;
  }
}

TEST(Config, ParseAddress) {
  struct Case { const char* raw; const char* host; const char* port; };
  // The split is at the last colon, so "localhost:1:2" gives "localhost:1" and "2". A colon in
  // first place does not split: ":8080" stays whole as the host, with an empty port.
  for (const Case& c : {Case{"0.0.0.0:8080", "0.0.0.0", "8080"}, Case{":8080", ":8080", ""},
                        Case{"8080", "8080", ""}, Case{"localhost:1:2", "localhost:1", "2"}, Case{"", "", ""}}) {
    auto [host, port] = config::ParseAddress(c.raw);
    EXPECT_EQ(host, c.host) << c.raw;
    EXPECT_EQ(port, c.port) << c.raw;
  }
}

TEST(Config, FileIsReadFromTheSourceRootNotTheWorkingDirectory) {
  // SOURCE_ROOT is a macro that must be defined when this test is compiled.
  EXPECT_EQ(config::ConfigPath("config"), std::string(SOURCE_ROOT) + "/config/toml/config.toml");
  EXPECT_NO_THROW(config::ParseConfig("config"));
  EXPECT_THROW(config::ParseConfig("does-not-exist"), config::ConfigError);
}

}  // namespace
