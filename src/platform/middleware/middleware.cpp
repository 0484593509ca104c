/*
 * Builds the request chain and registers the service routes. Register creates the parts and
 * installs them in order: Measure outermost, then the limiter, compression, Recover, audit trail,
 * profiling, CORS, session and CSRF check. A handler passes control on with c.Next() or ends the
 * request by not calling it. The installed handlers capture this object, so it must outlive their
 * use. The cleanup thread runs only with CSRF on and shares mutex_, wake_ and stopping_ with Stop,
 * which the destructor also calls.
 */
#include "platform/middleware/middleware.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/string_generator.hpp>
#include <cstdio>

#include "platform/api/response.h"
#include "platform/base/fiber.h"
#include "platform/middleware/compress.h"
#include "platform/middleware/records.h"
#include "platform/middleware/vary.h"

namespace middleware {
namespace {

// Bodies smaller than this gain too little from compression to pay for it.
constexpr size_t kMinCompressBytes = 200;
constexpr size_t kInlineCompressBytes = 64 * 1024;  // larger bodies are packed on the worker pool

// A steady clock, so that setting the system time neither stretches nor cuts a limiter window.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Installs `handler`, or a pass-through while `skip` says so.
http::Handler Member(const SkipPredicate& skip, http::Handler handler) {
  // An empty predicate means "never skip", so the handler goes in without a wrapper.
  if (!skip) return handler;
  return [skip, handler = std::move(handler)](http::Ctx& c) {
    if (skip(c)) return c.Next();
    handler(c);
  };
}

}  // namespace

// The result is a skip predicate, hence the inversion: true gives an empty one, which Member reads
// as always on, and false gives one that skips every request.
SkipPredicate IsEnabled(bool flag) {
  if (flag) return nullptr;
  return [](const http::Ctx&) { return true; };
}

std::optional<boost::uuids::uuid> GetClientID(const http::Ctx& c) {
  const std::any* local = c.Local("client_id");
  if (!local) return std::nullopt;
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so the three
  // accepted types can be tried in turn. It matches exact types: a stored const char* would give
  // no id.
  if (const auto* id = std::any_cast<boost::uuids::uuid>(local)) return *id;
  std::string_view text;
  if (const auto* s = std::any_cast<std::string>(local)) text = *s;
  else if (const auto* v = std::any_cast<std::string_view>(local)) text = *v;
  else return std::nullopt;
  // The canonical 36-character form, optionally in braces; anything else is not a client id.
  if (text.size() != 36 && !(text.size() == 38 && text.front() == '{' && text.back() == '}'))
    return std::nullopt;
  // The generator throws on text of the right length that is not a UUID; callers get an empty
  // result instead.
  try {
    return boost::uuids::string_generator()(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Middleware::Middleware(http::Router& app, const config::Config& cfg) : app_(app), cfg_(cfg) {}

Middleware::~Middleware() { Stop(); }

void Middleware::Register(db::Database& db, api::Routes& routes, redis::Client* shared) {
  db_ = &db;
  const config::MiddlewareConfig& m = cfg_.middleware;
  // A list that cannot be read stops the start before anything is installed.
  metrics_allow_ = http::AddressList(m.metrics.allow, "middleware.metrics.allow");
  limiter_ = std::make_unique<RateLimiter>(m.limiter.max, m.limiter.expiration_seconds, shared);
  cors_ = std::make_unique<Cors>(m.cors.allow_origins);

  // The first handler installed is the outermost. Measure must come first to time the whole chain
  // and to count refusals by the limiter. Compression sits outside Recover and the later handlers,
  // so it sees their finished body.
  app_.Use([this](http::Ctx& c) { Measure(c); });
  app_.Use(Member(IsEnabled(m.limiter.enable), [this](http::Ctx& c) { Limit(c); }));
  app_.Use(Member(IsEnabled(m.compress.enable), [this](http::Ctx& c) { CompressReply(c); }));
  app_.Use(Member(IsEnabled(m.recover.enable), [this](http::Ctx& c) { Recover(c); }));
  // Installed only when on, so with the trail off the chain is exactly as it was.
  if (m.audittrails.enable) {
    audit_ = std::make_unique<AuditTrail>(db, AuditSettings::From(m.audittrails));
    app_.Use([this](http::Ctx& c) { audit_->Handle(c); });
  }
  app_.Use(Member(IsEnabled(m.pprof.enable), [this](http::Ctx& c) { Profile(c); }));
  // Handle returns false for a preflight it has already answered, and the chain ends there, before
  // the session and CSRF handlers.
  app_.Use(Member(IsEnabled(m.cors.enable), [this](http::Ctx& c) {
    if (cors_->Handle(c)) c.Next();
  }));

  if (m.csrf.enable) {
    const CookieAttributes cookie = CookieAttributes::From(m.csrf);
    // storage_ must exist before the cleanup thread starts, because CleanupLoop uses it without a
    // check.
    storage_ = std::make_unique<PostgresStorage>(db);
    sessions_ = std::make_unique<SessionStore>(*storage_, cookie);
    csrf_ = std::make_unique<CsrfProtection>(m.csrf.cookie_name, cookie);
    // Installed ahead of the CSRF handler, so the session is already in the locals when that one
    // runs.
    app_.Use([this](http::Ctx& c) {
      c.SetLocal("session", sessions_->Load(c));
      c.Next();
    });
    {
      // Clears the flag a previous Stop may have left, or the new thread would leave its loop at
      // once.
      std::lock_guard lock(mutex_);
      stopping_ = false;
    }
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (!cleanup_.joinable()) cleanup_ = std::thread([this] { CleanupLoop(); });
    app_.Use([this](http::Ctx& c) {
      if (csrf_->Handle(c)) c.Next();
    });
  }

  if (!m.monitor.path.empty()) {
    routes.Get(m.monitor.path, [this](http::Ctx& c) { Monitor(c); })
        .Produces("text/html, application/json")
        .Raw()
        .Query<MonitorQuery>()
        .Success("the page, or with format=json its figures")
        .Answers(403, "the caller's address is not in middleware.metrics.allow (text/plain)",
                 api::ErrorBody::kNone)
        .Summary(
            "Server monitor page: request rate, latency, statuses, memory, threads and database "
            "pool use")
        .Public();
  }
  if (!m.metrics.path.empty()) {
    routes.Get(m.metrics.path, [this](http::Ctx& c) { Scrape(c); })
        .Produces("text/plain")
        .Raw()
        .Success("the figures in the Prometheus text format, version 0.0.4")
        .Answers(403, "the caller's address is not in middleware.metrics.allow (text/plain)", api::ErrorBody::kNone)
        .Summary("Metrics for a monitoring system: requests by route and status, latency histograms, database "
                 "and worker pools, audit trail, uploads, process")
        .Public();
  }
  // Registered whether or not CSRF protection is on; CsrfToken answers 500 when it finds no token.
  routes.Get("/csrf-token", [this](http::Ctx& c) { CsrfToken(c); })
      .Raw()
      .Reply<CsrfTokenReply>()
      .Success("the token unsafe requests carry in X-Csrf-Token")
      .Answers(500, "no token: CSRF protection is off (\"Failed to retrieve CSRF token\")")
      .Summary("CSRF token of the caller's session")
      .Public();
}

// Call after Register, which creates audit_; with the trail off this does nothing.
void Middleware::PrepareAuditTrail(const api::Document& document, const api::CallerResolver* callers) {
  if (audit_) audit_->Prepare(document.SecretFields(), callers);
}

void Middleware::Stop() {
  {
    // The flag changes under the mutex so that CleanupLoop cannot test it, miss the notification
    // and then sleep a full interval. The lock is released before the join, since the thread needs
    // it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
  // The flush limit counts from here, after the join, so time spent waiting for a running cleanup
  // does not use it up.
  if (audit_) audit_->Stop(std::chrono::steady_clock::now() + kAuditFlushLimit);
}

void Middleware::CleanupLoop() {
  std::unique_lock lock(mutex_);
  // wait_for returns false on a timeout, which runs one cleanup, and true once stopping_ is set,
  // which ends the thread. The first cleanup therefore comes a full interval after the start.
  while (!wake_.wait_for(lock, kCleanupEvery, [this] { return stopping_; })) {
    // Unlocked during the storage call, so Stop can set its flag meanwhile.
    lock.unlock();
    try {
      // An exception leaving the thread would terminate the process, so a failure is logged and
      // the next interval tries again.
      storage_->Reset();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error cleaning up expired CSRF tokens: %s\n", e.what());
      std::fflush(stderr);
    }
    lock.lock();
  }
}

void Middleware::Measure(http::Ctx& c) {
  const auto started = std::chrono::steady_clock::now();
  stats_.Begin();
  // Runs once on either path below, which keeps Begin and End paired.
  const auto end = [&](int status) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    stats_.End(status, elapsed);
    // A request answered before routing (a limiter's refusal) counts under the route it named.
    routes_.Count(c.Method(), c.Route() >= 0 ? c.Route() : app_.RouteOf(c), status, elapsed);
  };
  try {
    c.Next();
  } catch (...) {
    // No reply status has been settled for an exception still on its way out, so the status is
    // derived from the exception itself. The rethrow leaves the reply to the handler further out.
    end(api::StatusOf(std::current_exception()));
    throw;
  }
  end(c.StatusCode());
}

void Middleware::Limit(http::Ctx& c) {
  // With a limit of 5, the fifth request in a window passes with 0 remaining and the sixth gets
  // 429. A refusal never reaches c.Next(), so the handlers installed after this one do not run.
  const RateLimiter::Decision d = limiter_->Hit(c.Ip(), SteadySeconds());
  if (!d.allowed) {
    stats_.Limited();
    c.Status(429);
    c.Set("Retry-After", std::to_string(d.reset_seconds));
    c.Send("Too Many Requests", "text/plain; charset=utf-8");
    return;
  }
  c.Set("X-RateLimit-Limit", std::to_string(d.limit));
  c.Set("X-RateLimit-Remaining", std::to_string(d.remaining));
  c.Set("X-RateLimit-Reset", std::to_string(d.reset_seconds));
  c.Next();
}

void Middleware::CompressReply(http::Ctx& c) {
  const int level = static_cast<int>(cfg_.middleware.compress.level);
  // The work below happens on the way back, when the body is complete; an exception from the chain
  // skips it.
  c.Next();
  if (level == -1) return;
  http::ResponseData& r = c.Response();
  // Streamed bodies go out as they are produced, uncompressed.
  if (r.stream || r.body.size() < kMinCompressBytes) return;
  // A body that already carries an encoding must not be packed a second time.
  if (!c.ResponseHeader("Content-Encoding").empty()) return;
  if (!CompressibleType(c.ResponseHeader("Content-Type"))) return;
  // Set before the choice, so a reply left plain is marked too; otherwise a shared cache could
  // hand it to clients of every kind.
  AddVary(c, "Accept-Encoding");
  const Encoding encoding = ChooseEncoding(c.Header("Accept-Encoding"));
  if (encoding == Encoding::kNone) return;
  // A large body takes milliseconds to pack: that runs off the event loop.
  std::optional<std::string> packed = r.body.size() < kInlineCompressBytes
                                          ? Compress(encoding, level, r.body)
                                          : base::Blocking([&] { return Compress(encoding, level, r.body); });
  // When packing fails or saves nothing, the plain body stays and no Content-Encoding is set.
  if (!packed || packed->size() >= r.body.size()) return;
  r.body = std::move(*packed);
  c.Set("Content-Encoding", std::string(EncodingName(encoding)));
}

void Middleware::Recover(http::Ctx& c) {
  // Errors derived from std::exception reach the global error handler as they are; anything
  // else thrown becomes an error carrying its text form.
  try {
    // Catch clauses do not convert between number types, so each type needs its own: a thrown int
    // 42 becomes the text "42", while a float or a short falls through to the last clause.
    c.Next();
  } catch (const std::exception&) {
    throw;
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so null becomes an empty text.
    throw std::runtime_error(text ? text : "");
  } catch (const std::string& text) {
    throw std::runtime_error(text);
  } catch (std::string_view text) {
    throw std::runtime_error(std::string(text));
  } catch (long long n) {
    throw std::runtime_error(std::to_string(n));
  } catch (long n) {
    throw std::runtime_error(std::to_string(n));
  } catch (int n) {
    throw std::runtime_error(std::to_string(n));
  } catch (unsigned long n) {
    throw std::runtime_error(std::to_string(n));
  } catch (unsigned n) {
    throw std::runtime_error(std::to_string(n));
  } catch (double n) {
    throw std::runtime_error(std::to_string(n));
  } catch (...) {
    throw std::runtime_error("unknown fault");
  }
}

void Middleware::CsrfToken(http::Ctx& c) {
  const std::any* local = c.Local("csrf");
  // A local of another type gives null here and is treated like a missing token, as is an empty
  // string.
  const std::string* token = local ? std::any_cast<std::string>(local) : nullptr;
  if (token && !token->empty()) {
    boost::json::object body;
    body["csrf_token"] = *token;
    body["success"] = true;
    c.Send(boost::json::serialize(body), "application/json");
    return;
  }
  c.Status(500);
  c.Send(R"({"code":500,"messages":["Failed to retrieve CSRF token"],"success":false})",
         "application/json");
}

}  // namespace middleware
