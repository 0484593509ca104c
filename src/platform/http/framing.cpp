#include "platform/http/framing.h"

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding line, in order (the lines form one list). A coding
// may carry parameters ("gzip;q=1"); only its name matters here.
std::vector<std::string_view> Codings(const HeaderFields& fields) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : fields) {
    if (!IEquals(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      item = Trim(item.substr(0, item.find(';')));
      codings.push_back(item);  // empty items are kept: they make the list malformed
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

std::optional<HttpError> CheckFraming(unsigned version, const HeaderFields& fields) {
  bool has_length = false, has_coding = false;
  int hosts = 0;
  std::optional<std::string_view> expect;
  for (const auto& [name, value] : fields) {
    if (IEquals(name, "Content-Length")) has_length = true;
    else if (IEquals(name, "Transfer-Encoding")) has_coding = true;
    else if (IEquals(name, "Host")) ++hosts;
    else if (IEquals(name, "Expect")) expect = Trim(value);
  }
  if (hosts > 1) return HttpError(400, "Bad Request: more than one Host header");
  if (has_coding) {
    if (version < 11) return HttpError(400, "Bad Request: Transfer-Encoding on an HTTP/1.0 request");
    if (has_length) return HttpError(400, "Bad Request: both Transfer-Encoding and Content-Length");
    const std::vector<std::string_view> codings = Codings(fields);
    size_t chunked = 0;
    for (std::string_view c : codings) {
      if (c.empty()) return HttpError(400, "Bad Request: malformed Transfer-Encoding");
      if (IEquals(c, "chunked")) ++chunked;
    }
    if (!IEquals(codings.back(), "chunked") || chunked > 1)
      return HttpError(400, "Bad Request: the body's length cannot be determined");
    if (codings.size() > 1) return HttpError(501, "Not Implemented: unsupported transfer coding");
  }
  if (expect && !IEquals(*expect, "100-continue")) return HttpError(417, "Expectation Failed");
  return std::nullopt;
}

bool ExpectsContinue(const HeaderFields& fields) {
  for (const auto& [name, value] : fields)
    if (IEquals(name, "Expect")) return IEquals(Trim(value), "100-continue");
  return false;
}

}  // namespace http
