// Cookie sessions kept in PostgresStorage, and CSRF protection with the token held in the
// session.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/http/context.h"
#include "platform/middleware/storage.h"

namespace middleware {

// A new random (version 4) UUID in its text form, from the operating system's secure source.
std::string NewUuid();
// Equal texts, compared in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Attributes both the session and the CSRF cookies carry.
struct CookieAttributes {
  std::string same_site = "Lax";
  bool secure = false;
  bool session_only = false;
  bool http_only = false;
  static CookieAttributes From(const config::CsrfConfig& cfg);
};

// An expiry (of a session, of its CSRF token) that would move by less than this on a save is
// left as it is, so a returning request that changed nothing writes nothing; the cookies then
// carry the expiry that is stored.
inline constexpr std::chrono::seconds kExpiryStep{60};

class SessionStore;

// One client's session, loaded for the request it came with (request-local "session").
class Session {
 public:
  // What the store holds for a session: its encoded data and expiry.
  using Stored = PostgresStorage::Record;

  // `stored` is none for a new session.
  Session(SessionStore& store, http::Ctx& c, std::string id, boost::json::object data, std::optional<Stored> stored)
      : store_(store), ctx_(c), id_(std::move(id)), data_(std::move(data)), stored_(std::move(stored)) {}

  const std::string& Id() const { return id_; }
  bool Fresh() const { return !stored_; }  // not stored yet
  const boost::json::value* Get(std::string_view key) const { return data_.if_contains(key); }
  void Set(std::string_view key, boost::json::value value) { data_[key] = std::move(value); }
  void Delete(std::string_view key) { data_.erase(key); }
  const boost::json::object& Data() const { return data_; }
  // Stores the session for its lifetime and sends the session cookie; an unchanged session
  // whose expiry would move by less than kExpiryStep is not written again.
  void Save();

 private:
  friend class SessionStore;
  SessionStore& store_;
  http::Ctx& ctx_;
  std::string id_;
  boost::json::object data_;
  std::optional<Stored> stored_;
};

class SessionStore {
 public:
  static constexpr std::string_view kCookie = "session_id";
  static constexpr std::chrono::hours kLifetime{24};

  SessionStore(PostgresStorage& storage, CookieAttributes cookie)
      : storage_(storage), cookie_(std::move(cookie)) {}

  // The session the request's cookie names, or a new one without a cookie. Errors of the
  // storage (unknown or expired session, database) are thrown.
  std::shared_ptr<Session> Load(http::Ctx& c);
  void Save(http::Ctx& c, Session& session);

 private:
  PostgresStorage& storage_;
  CookieAttributes cookie_;
};

// The session of the request; null when sessions are off.
std::shared_ptr<Session> SessionOf(const http::Ctx& c);

class CsrfProtection {
 public:
  static constexpr std::string_view kHeader = "X-Csrf-Token";
  static constexpr std::chrono::seconds kLifetime{3600};

  CsrfProtection(std::string cookie_name, CookieAttributes cookie)
      : cookie_name_(cookie_name.empty() ? "csrf_" : std::move(cookie_name)),
        cookie_(std::move(cookie)) {}

  // Checks the request; on success sets the token cookie and request-local "csrf" and
  // returns true, otherwise answers 403 and returns false.
  bool Handle(http::Ctx& c) const;

 private:
  void SetCookie(http::Ctx& c, const std::string& token, std::chrono::system_clock::time_point expires) const;
  void ExpireCookie(http::Ctx& c) const;

  std::string cookie_name_;
  CookieAttributes cookie_;
};

}  // namespace middleware
