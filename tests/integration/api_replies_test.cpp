// The served API document against the replies themselves, as a client developer meets them: every
// operation called with sample data answers with a status, content type and body the document
// declares (tests/support/check-replies.mjs), and a client generated from the document compiles
// without casts (tests/support/client-types.mjs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "support/test_app.h"

namespace {

// Runs `command` through the shell; the exit status and what it printed.
std::pair<int, std::string> RunNode(const std::string& command) {
  const std::string log = ::testing::TempDir() + "/node-check.log";
  const int rc = std::system((command + " > " + log + " 2>&1").c_str());
  std::ifstream in(log);
  return {rc, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

const std::string kNode = "NODE_PATH=" SOURCE_ROOT "/node_modules node " SOURCE_ROOT "/tests/support/";

TEST(ApiReplies, EveryReplyMatchesWhatTheDocumentDeclares) {
  auto cfg = support::TestConfig();
  cfg.auth.enforce = true;  // the access rules' refusals are replies too
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  // The level the first administrator is made with.
  support::Sql(cfg, "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                    "('Head Office', 'head', 1, true)");
  const auto [rc, output] = RunNode(kNode + "check-replies.mjs http://127.0.0.1:" + std::to_string(app.Port()));
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

TEST(ApiReplies, AGeneratedClientCompilesWithoutCasts) {
  support::TestApp app(support::TestConfig(), {});
  const std::string path = ::testing::TempDir() + "/api-doc.json";
  {
    std::ofstream out(path);
    out << app.Get("/swagger/doc.json").body;
  }
  const auto [rc, output] = RunNode(kNode + "client-types.mjs " + path + " " + ::testing::TempDir() + "/api-client");
  EXPECT_EQ(rc, 0) << output;
}

}  // namespace
