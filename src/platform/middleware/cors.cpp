/*
 * Answers cross-origin requests from a fixed list of origins. The constructor splits the list once
 * into origins_, Allowed compares a request's Origin with it, and Handle writes the reply headers
 * from that verdict. The return value of Handle tells the caller whether to run the rest of the
 * chain.
 */
#include "platform/middleware/cors.h"

#include "platform/middleware/vary.h"

namespace middleware {
namespace {

constexpr std::string_view kMethods = "HEAD, GET, POST, PUT, DELETE, OPTION, PATCH";
constexpr std::string_view kHeaders =
    "Origin, Content-Type, Accept, Accept-Language, Authorization, X-Requested-With, "
    "Access-Control-Request-Method, Access-Control-Request-Headers, Access-Control-Allow-Origin, "
    "Access-Control-Allow-Credentials, X-Csrf-Token, Cookie, Set-Cookie, X-Client-Key";
constexpr std::string_view kExposed = "Content-Length, Content-Type";
constexpr std::string_view kMaxAge = "12";

// A trailing slash goes as well, since browsers send Origin without one and Allowed compares the
// whole text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Cors::Cors(std::string_view list) {
  size_t i = 0;
  // The <= gives an empty list or a trailing comma one more turn with an empty piece, which is
  // dropped; comma + 1 then passes size() and ends the loop.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view origin = Trim(list.substr(i, comma - i));
    if (!origin.empty()) origins_.emplace_back(origin);
    i = comma + 1;
  }
}

bool Cors::Allowed(std::string_view origin) const {
  if (origin.empty()) return false;
  for (const auto& o : origins_)
    if (http::IEquals(o, origin)) return true;
  return false;
}

bool Cors::Handle(http::Ctx& c) const {
  const std::string_view origin = c.Header("Origin");
  // The reply depends on the caller's origin, so shared caches must keep one per origin.
  AddVary(c, "Origin");
  const bool allowed = Allowed(origin);
  if (allowed) {
    c.Set("Access-Control-Allow-Origin", std::string(origin));
    c.Set("Access-Control-Allow-Credentials", "true");
  }
  // An origin off the list gets the same preflight reply but without Access-Control-Allow-Origin,
  // so the browser still refuses the real request.
  if (c.Method() == "OPTIONS" && c.HasHeader("Access-Control-Request-Method")) {
    c.Set("Access-Control-Allow-Methods", std::string(kMethods));
    c.Set("Access-Control-Allow-Headers", std::string(kHeaders));
    c.Set("Access-Control-Max-Age", std::string(kMaxAge));
    c.Status(204);
    c.Response().body.clear();
    return false;
  }
  if (allowed) c.Set("Access-Control-Expose-Headers", std::string(kExposed));
  return true;
}

}  // namespace middleware
