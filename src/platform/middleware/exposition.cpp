#include "platform/middleware/exposition.h"

#include <charconv>
#include <cmath>

namespace middleware {
namespace {

// Backslash and newline as \\ and \n, and, in a label value, the double quote as \".
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char ch : text) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '"' && quote) out += "\\\"";
    else out += ch;
  }
}

}  // namespace

std::string Exposition::Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals read best ("0.0005", not "5e-04"); a value too long for them goes out in
  // exponent form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ");
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  out_.append(name);
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_.append(label).append("=\"");
      AppendEscaped(out_, text, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_.append(" ").append(Number(value)).append("\n");
}

}  // namespace middleware
