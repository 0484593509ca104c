/*
 * Checks how command-line options override default flags and what a refused command line reports.
 * An exit code of -1 means the options were parsed and the program should go on; 0 and 2 are codes
 * to exit with.
 */
#include <gtest/gtest.h>

#include "app/flags.h"

namespace {

TEST(Flags, CommandLineOverridesTheFileDefaults) {
  struct Case { std::vector<std::string> args; bool migrate, seed; };
  const app::Flags defaults{.migrate = true, .seed = false};
  // Options not given keep their defaults, one or two dashes are equal, and "1" and "f" count as
  // booleans. Parsing stops at the first argument that is no option, so "-seed" after "extra" has
  // no effect.
  for (const Case& c : {Case{{}, true, false}, Case{{"-migrate=false"}, false, false},
                        Case{{"--seed"}, true, true}, Case{{"-seed=1", "-migrate=f"}, false, true},
                        Case{{"extra", "-seed"}, true, false}}) {
    auto out = app::ParseFlags("server", c.args, defaults);
    EXPECT_EQ(out.exit_code, -1);
    EXPECT_EQ(out.flags.migrate, c.migrate);
    EXPECT_EQ(out.flags.seed, c.seed);
  }
}

TEST(Flags, UnknownOptionPrintsUsageAndExitsWithTwo) {
  auto out = app::ParseFlags("server", {"-verbose"}, {});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.output,
            "flag provided but not defined: -verbose\nUsage of server:\n  -migrate\n    \tmigrate the database\n"
            "  -seed\n    \tseed the database\n");
  // A value that is no boolean is an error like an unknown option, while asking for help is not.
  EXPECT_EQ(app::ParseFlags("server", {"-seed=maybe"}, {}).exit_code, 2);
  EXPECT_EQ(app::ParseFlags("server", {"-h"}, {}).exit_code, 0);
}

}  // namespace
