// The global request chain, installed once at start in front of every route:
//   request metrics -> rate limiter -> compression -> recovery -> (when on) audit trail
//   -> profiling -> CORS -> (when CSRF is on) session loading -> CSRF protection
// followed by the monitor page, the metrics endpoint and GET /csrf-token. Members whose `enable`
// is false stay in the chain and pass every request straight on.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/api/document.h"
#include "platform/http/client_address.h"
#include "platform/http/router.h"
#include "platform/http/worker_pool.h"
#include "platform/middleware/audit_trail.h"
#include "platform/middleware/cors.h"
#include "platform/middleware/limiter.h"
#include "platform/middleware/metrics.h"
#include "platform/middleware/session.h"
#include "platform/middleware/storage.h"

namespace middleware {

// Decides that a member passes a request on untouched. Empty: never.
using SkipPredicate = std::function<bool(const http::Ctx&)>;
// No predicate for a true flag; one that skips every request for a false flag.
SkipPredicate IsEnabled(bool flag);

// The request-local "client_id" when it holds a UUID (as text or as a uuid).
std::optional<boost::uuids::uuid> GetClientID(const http::Ctx& c);

class Middleware {
 public:
  static constexpr std::chrono::seconds kCleanupEvery{3600};

  Middleware(http::Router& app, const config::Config& cfg);
  ~Middleware();
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  // Installs the chain on the router and registers /csrf-token, the monitor page and the
  // metrics endpoint; with CSRF on, also starts the hourly removal of expired session records.
  // Call once, before any other route is registered. Throws std::invalid_argument for an entry
  // of middleware.metrics.allow that is no address or network.
  // With `shared`, the limiter counts in the store the server processes share.
  void Register(db::Database& db, api::Routes& routes, redis::Client* shared = nullptr);
  // Where the metrics endpoint reads the server's worker pool (once the server exists).
  void ObserveWorkers(std::function<http::WorkerPool::Stats()> read) { workers_ = std::move(read); }
  // Tells the audit trail, once every route is registered and before the first request, which
  // fields the routes' records mark secret and who a bearer token names. Nothing while the
  // trail is off.
  void PrepareAuditTrail(const api::Document& document, const api::CallerResolver* callers);
  // Stops the removal task and writes what the audit trail still holds, within kAuditFlushLimit
  // (the application's stop hook; also done on destruction).
  void Stop();

  static constexpr std::chrono::seconds kAuditFlushLimit{4};

  const RequestStats& Stats() const { return stats_; }
  // The audit trail; null while it is off.
  AuditTrail* Audit() { return audit_.get(); }

 private:
  void Measure(http::Ctx& c);
  void Limit(http::Ctx& c);
  void CompressReply(http::Ctx& c);
  void Recover(http::Ctx& c);
  void Profile(http::Ctx& c);
  void Monitor(http::Ctx& c);
  void Scrape(http::Ctx& c);
  void CsrfToken(http::Ctx& c);
  void CleanupLoop();

  http::Router& app_;
  const config::Config& cfg_;
  db::Database* db_ = nullptr;
  RequestStats stats_;
  RouteStats routes_{app_};
  http::AddressList metrics_allow_;
  std::function<http::WorkerPool::Stats()> workers_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<Cors> cors_;
  std::unique_ptr<PostgresStorage> storage_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<CsrfProtection> csrf_;
  std::unique_ptr<AuditTrail> audit_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread cleanup_;
};

}  // namespace middleware
