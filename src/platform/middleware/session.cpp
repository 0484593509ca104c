/*
 * Carries a client's session from request to request and guards state-changing requests with a
 * CSRF token held in that session. Load turns the session cookie into a Session, SessionOf finds
 * it among the request's locals, and Handle checks or issues the token, saves the session and sets
 * the cookies. The loaded session must be in the local "session" before Handle runs, or Handle
 * throws.
 */
#include "platform/middleware/session.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/api/response.h"
#include "platform/middleware/vary.h"

namespace middleware {
namespace {

// SessionHolds and HoldToken share this key; changing it orphans the tokens in sessions already
// stored.
constexpr std::string_view kTokenEntry = "csrf_token";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Cookie MakeCookie(const CookieAttributes& a, std::string name, std::string value,
                        std::chrono::system_clock::time_point expires) {
  http::Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.path = "/";
  // Without an expiry the browser drops the cookie when its own session ends.
  if (!a.session_only) cookie.expires = expires;
  cookie.secure = a.secure;
  cookie.http_only = a.http_only;
  cookie.same_site = a.same_site;
  return cookie;
}

// The match is case-sensitive, so "get" counts as unsafe and has to pass the token checks.
bool SafeMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// The token the session holds, when it is `token` and has not expired.
bool SessionHolds(const Session& s, std::string_view token) {
  const boost::json::value* entry = s.Get(kTokenEntry);
  if (!entry || !entry->is_object()) return false;
  const auto& o = entry->get_object();
  const auto* t = o.if_contains("token");
  const auto* e = o.if_contains("expires");
  // The entry comes from stored JSON, so a missing or wrongly typed part counts as no token held.
  if (!t || !t->is_string() || !e || !e->is_int64()) return false;
  return ConstantTimeEquals(t->get_string(), token) && e->get_int64() > UnixNow();
}

// Holds `token` in the session for its lifetime and returns when it expires. A token the
// session already holds keeps its expiry while that would move by less than kExpiryStep, so
// the session stays unchanged.
std::chrono::system_clock::time_point HoldToken(Session& s, const std::string& token) {
  const int64_t expires = UnixNow() + CsrfProtection::kLifetime.count();
  const boost::json::value* entry = s.Get(kTokenEntry);
  const boost::json::object* held = entry ? entry->if_object() : nullptr;
  const boost::json::value* held_token = held ? held->if_contains("token") : nullptr;
  const boost::json::value* held_expires = held ? held->if_contains("expires") : nullptr;
  // With a lifetime of 3600 seconds, a token held 45 seconds ago would move its expiry by 45, less
  // than 60, and is kept; after 60 seconds it is written anew.
  if (held_token && held_token->is_string() && held_token->get_string() == token && held_expires &&
      held_expires->is_int64() && held_expires->get_int64() > UnixNow() &&
      expires - held_expires->get_int64() < kExpiryStep.count()) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(held_expires->get_int64()));
  }
  s.Set(kTokenEntry, boost::json::object{{"token", token}, {"expires", expires}});
  return std::chrono::system_clock::time_point(std::chrono::seconds(expires));
}

// Why the Referer of an unsafe request over HTTPS is refused; empty when it is acceptable.
std::string_view RefererProblem(const http::Ctx& c) {
  const std::string_view referer = c.Header("Referer");
  if (referer.empty()) return "referer not supplied";
  // parse_uri needs a scheme, so a relative Referer such as "/page" is invalid.
  auto parsed = boost::urls::parse_uri(referer);
  if (!parsed) return "referer invalid";
  if (!http::IEquals(parsed->scheme(), c.Protocol()) ||
      !http::IEquals(parsed->encoded_host_and_port(), c.Hostname()))
    return "referer invalid";
  return {};
}

}  // namespace

std::string NewUuid() {
  // One generator per thread, because threads may not share one without a lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differences of all bytes instead of stopping at the first, which would reveal how
  // much matched.
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

CookieAttributes CookieAttributes::From(const config::CsrfConfig& cfg) {
  CookieAttributes a;
  // Case is ignored, and an empty or unknown setting falls back to Lax.
  if (http::IEquals(cfg.cookie_same_site, "strict")) a.same_site = "Strict";
  else if (http::IEquals(cfg.cookie_same_site, "none")) a.same_site = "None";
  else a.same_site = "Lax";
  a.secure = cfg.cookie_secure;
  a.session_only = cfg.cookie_session_only;
  a.http_only = cfg.cookie_http_only;
  return a;
}

// The session keeps references to its store and request, so it must be saved while both still
// live.
void Session::Save() { store_.Save(ctx_, *this); }

// Read throws for an id without a record, so an id the client made up never becomes a session. A
// new session is not written until Save.
std::shared_ptr<Session> SessionStore::Load(http::Ctx& c) {
  const std::string_view id = c.Cookie(kCookie);
  if (id.empty()) return std::make_shared<Session>(*this, c, NewUuid(), boost::json::object{}, std::nullopt);
  PostgresStorage::Record stored = storage_.Read(id);
  boost::json::object data;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(stored.value, ec);
  // A record that does not decode starts over empty rather than locking its owner out.
  if (!ec && parsed.is_object()) data = std::move(parsed.get_object());
  // The stored text goes along so that Save can compare it with the data. A record that did not
  // decode now serialises as {} and is therefore rewritten.
  return std::make_shared<Session>(*this, c, std::string(id), std::move(data), std::move(stored));
}

void SessionStore::Save(http::Ctx& c, Session& session) {
  std::string value = boost::json::serialize(session.Data());
  std::optional<Session::Stored>& stored = session.stored_;
  // Written when new, changed, or when its expiry would move by a step or more; otherwise the
  // record stays as it is and the cookie carries its stored expiry.
  if (!stored || stored->value != value || kLifetime - stored->remaining >= kExpiryStep) {
    storage_.Set(session.Id(), value, kLifetime);
    // Remembers what was written, so a second Save in the same request finds nothing to do.
    stored = Session::Stored{.value = std::move(value),
                             .expire_at = std::chrono::system_clock::now() + kLifetime,
                             .remaining = kLifetime};
  }
  c.SetCookie(MakeCookie(cookie_, std::string(kCookie), session.Id(), stored->expire_at));
}

std::shared_ptr<Session> SessionOf(const http::Ctx& c) {
  const std::any* local = c.Local("session");
  if (!local) return nullptr;
  // The pointer form of any_cast gives null for a local of another type instead of throwing.
  const auto* s = std::any_cast<std::shared_ptr<Session>>(local);
  return s ? *s : nullptr;
}

// A safe request keeps the token its cookie names if the session holds it, else gets a new one. An
// unsafe request must send the same token in header and cookie, and the session must hold it.
bool CsrfProtection::Handle(http::Ctx& c) const {
  const std::shared_ptr<Session> session = SessionOf(c);
  if (!session) throw std::runtime_error("session not loaded");
  std::string token;
  const std::string_view cookie_token = c.Cookie(cookie_name_);
  if (SafeMethod(c.Method())) {
    if (!cookie_token.empty() && SessionHolds(*session, cookie_token)) token = cookie_token;
    else token = NewUuid();
  } else {
    if (c.Protocol() == "https") {
      if (const std::string_view problem = RefererProblem(c); !problem.empty()) {
        api::CsrfErrorHandler(c, problem);
        return false;
      }
    }
    const std::string_view header_token = c.Header(kHeader);
    if (header_token.empty()) {
      api::CsrfErrorHandler(c, "missing csrf token in header");
      return false;
    }
    // The header is not empty here, so an empty cookie fails on length.
    if (!ConstantTimeEquals(header_token, cookie_token)) {
      api::CsrfErrorHandler(c, "csrf token invalid");
      return false;
    }
    if (!SessionHolds(*session, header_token)) {
      ExpireCookie(c);
      api::CsrfErrorHandler(c, "csrf token not found");
      return false;
    }
    token = header_token;
  }
  // The token enters the session before Save stores it, and its cookie follows, so a failed save
  // sends no token the session lacks.
  const auto token_expires = HoldToken(*session, token);
  session->Save();
  SetCookie(c, token, token_expires);
  AddVary(c, "Cookie");
  c.SetLocal("csrf", token);
  return true;
}

void CsrfProtection::SetCookie(http::Ctx& c, const std::string& token,
                               std::chrono::system_clock::time_point expires) const {
  c.SetCookie(MakeCookie(cookie_, cookie_name_, token, expires));
}

void CsrfProtection::ExpireCookie(http::Ctx& c) const {
  http::Cookie cookie = MakeCookie(cookie_, cookie_name_, "", std::chrono::system_clock::now());
  // A past date makes the browser delete the cookie. It is set here because MakeCookie leaves the
  // expiry out for session-only cookies.
  cookie.expires = std::chrono::system_clock::now() - std::chrono::hours(1);
  c.SetCookie(cookie);
}

}  // namespace middleware
