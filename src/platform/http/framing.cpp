/*
 * Settles from a request's head alone where the body ends and which host is meant, and reduces the
 * target to a path. CheckFraming collects what it needs in one pass over the fields, then tests it
 * in a fixed order, and the first test that fails picks the reply. Codings and ValidHost do its
 * parsing. The helpers pass views rather than copies, so the text of the head must outlive what
 * they return.
 */
#include "platform/http/framing.h"

#include <cctype>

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
  // Never empty once a Transfer-Encoding line exists, since even a blank value adds one empty
  // item; CheckFraming's call to back() depends on that.
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : fields) {
    if (!IEquals(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      // With no comma left, substr takes all that remains. "gzip;q=1, chunked" gives "gzip", then
      // "chunked".
      std::string_view item = Trim(rest.substr(0, comma));
      item = Trim(item.substr(0, item.find(';')));
      codings.push_back(item);  // empty items are kept: they make the list malformed
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

// A Host value: uri-host [ ":" port ], or empty. A comma (two values folded into one line),
// a blank or anything outside the URI's host characters is refused.
bool ValidHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view port;
  // An IPv6 literal has colons of its own, so its brackets are split off before a port is looked
  // for: "[::1]:8080" gives "::1" and "8080".
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Only the last colon starts a port. An unbracketed "::1" leaves ":" as the host, which the
    // character test below refuses.
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      const bool allowed = std::isalnum(static_cast<unsigned char>(c)) ||
                           std::string_view("-._~%!$&'()*+;=").find(c) != std::string_view::npos;
      if (!allowed) return false;
    }
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // An empty port passes, so "example.com:" is accepted; six digits are refused whatever their
  // value.
  return port.size() <= 5;
}

}  // namespace

std::optional<HttpError> CheckFraming(unsigned version, const HeaderFields& fields) {
  bool has_length = false, has_coding = false;
  int hosts = 0;
  std::string_view host;
  // Optional, so that an Expect line with an empty value is told from none at all: the first gets
  // 417.
  std::optional<std::string_view> expect;
  for (const auto& [name, value] : fields) {
    if (IEquals(name, "Content-Length")) has_length = true;
    else if (IEquals(name, "Transfer-Encoding")) has_coding = true;
    else if (IEquals(name, "Host")) ++hosts, host = Trim(value);
    else if (IEquals(name, "Expect")) expect = Trim(value);
  }
  // Must come before the value is checked, because `host` holds only the last Host line seen.
  if (hosts > 1) return HttpError(400, "Bad Request: more than one Host header");
  // HTTP/1.1 requires exactly one Host line; HTTP/1.0 clients may leave it out.
  if (hosts == 0 && version >= 11) return HttpError(400, "Bad Request: no Host header");
  if (hosts == 1 && !ValidHost(host)) return HttpError(400, "Bad Request: invalid Host header");
  if (has_coding) {
    if (version < 11) return HttpError(400, "Bad Request: Transfer-Encoding on an HTTP/1.0 request");
    if (has_length) return HttpError(400, "Bad Request: both Transfer-Encoding and Content-Length");
    const std::vector<std::string_view> codings = Codings(fields);
    size_t chunked = 0;
    for (std::string_view c : codings) {
      if (c.empty()) return HttpError(400, "Bad Request: malformed Transfer-Encoding");
      if (IEquals(c, "chunked")) ++chunked;
    }
    // "gzip" and "chunked, gzip" fail the first test, "chunked, chunked" the second. "gzip,
    // chunked" passes both and gets the 501 below.
    if (!IEquals(codings.back(), "chunked") || chunked > 1)
      return HttpError(400, "Bad Request: the body's length cannot be determined");
    if (codings.size() > 1) return HttpError(501, "Not Implemented: unsupported transfer coding");
  }
  if (expect && !IEquals(*expect, "100-continue")) return HttpError(417, "Expectation Failed");
  return std::nullopt;
}

std::string_view OriginForm(std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos) return target;
  for (char c : target.substr(0, scheme_end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return target;
  const std::string_view rest = target.substr(scheme_end + 3);
  const size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);  // "?x=1" alone: Ctx reads an empty path as "/"
}

// Session asks this only after the guard and the address's body allowance have let the request
// through, so a refused client is never told to continue.
bool ExpectsContinue(const HeaderFields& fields) {
  for (const auto& [name, value] : fields)
    if (IEquals(name, "Expect")) return IEquals(Trim(value), "100-continue");
  return false;
}

}  // namespace http
