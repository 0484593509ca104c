// Staging left behind by processes that ended is removed; anything another running process or
// user may hold stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/staging.h"

namespace {

namespace fs = std::filesystem;

// The pid of a process that has just ended.
pid_t EndedPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(Staging, DirectoriesOfEndedProcessesAreRemovedAtStart) {
  const fs::path tmp = P_tmpdir;
  const std::string own = base::StagingDirectory();
  const pid_t ended = EndedPid();
  const std::string running = std::to_string(getppid());
  const fs::path elsewhere = tmp / ("staging-test-target-" + std::to_string(getpid()));
  fs::create_directories(elsewhere);

  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"dealer-staging-" + std::to_string(ended) + "-crashed", true},
      // An earlier process had this one's pid.
      {"dealer-staging-" + std::to_string(getpid()) + "-earlier", true},
      {"dealer-staging-" + running + "-running", false},
      {"dealer-staging-" + std::to_string(ended), false},  // not a name staging makes
      {"dealer-staging-x" + std::to_string(ended) + "-odd", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(tmp / c.name);
    std::ofstream(tmp / c.name / "upload-left") << "bytes";
  }
  // A link where a staging directory would be is no directory of ours: neither it nor what it
  // points at goes.
  const fs::path link = tmp / ("dealer-staging-" + std::to_string(ended) + "-link");
  fs::remove(link);
  fs::create_directory_symlink(elsewhere, link);
  std::ofstream(elsewhere / "kept") << "kept";

  EXPECT_GE(base::RemoveAbandonedStaging(), 2u);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
    fs::remove_all(tmp / c.name);
  }
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  fs::remove(link);
  fs::remove_all(elsewhere);
}

}  // namespace
