// The two command-line options, read the way the standard flag syntax reads them: -name,
// --name, -name=true|false.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct Flags {
  bool migrate = false;
  bool seed = false;
};

struct FlagsOutcome {
  Flags flags;
  int exit_code = -1;  // >= 0: the process must end with this code (help: 0, bad option: 2)
  std::string output;  // what to print on standard error
};

FlagsOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args,
                        Flags defaults);

}  // namespace app
