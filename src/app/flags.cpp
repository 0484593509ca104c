/*
 * Turns command-line arguments into a FlagsOutcome: options overwrite the caller's defaults in
 * order, so the last of a repeated option wins. Help or a bad option ends the parse at once, with
 * an exit code and the text to print.
 */
#include "app/flags.h"

#include "platform/records/record.h"

namespace app {
namespace {

std::string Usage(const std::string& program, const Flags& defaults) {
  std::string out = "Usage of " + program + ":\n";
  out += "  -migrate\n    \tmigrate the database";
  if (defaults.migrate) out += " (default true)";
  out += "\n  -seed\n    \tseed the database";
  if (defaults.seed) out += " (default true)";
  out += "\n";
  return out;
}

}  // namespace

FlagsOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args,
                        Flags defaults) {
  FlagsOutcome outcome{defaults};
  for (const std::string& arg : args) {
    // A lone "-" ends the options too. The arguments must start after the program name, which
    // would otherwise end them.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    std::string_view name = arg;
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // "--migrate=false" arrives here as "migrate=false"; the value is taken first, since cutting
    // the name drops it.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      outcome.output = Usage(program, defaults);
      outcome.exit_code = 0;
      return outcome;
    }
    bool* target = name == "migrate" ? &outcome.flags.migrate
                   : name == "seed"  ? &outcome.flags.seed
                                     : nullptr;
    if (!target) {
      outcome.output = "flag provided but not defined: -" + std::string(name) + "\n" + Usage(program, defaults);
      outcome.exit_code = 2;
      return outcome;
    }
    // A bare option never takes the next argument: "-migrate false" sets true, then parsing ends
    // at "false".
    if (!value) {
      *target = true;
    } else if (!records::ParseBoolText(*value, *target)) {
      outcome.output = "invalid boolean value \"" + std::string(*value) + "\" for -" +
                       std::string(name) + ": parse error\n" + Usage(program, defaults);
      outcome.exit_code = 2;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace app
