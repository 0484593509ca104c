// The composition root: builds every component once, in order, and runs the start and stop
// hooks around the server's life.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "app/job_leases.h"
#include "app/lifecycle.h"
#include "app/modules.h"
#include "modules/users/callers.h"
#include "platform/api/document.h"
#include "platform/base/executor.h"
#include "platform/resource/module.h"
#include "app/scheduler.h"
#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/identity/identity.h"
#include "platform/mail/mail.h"
#include "platform/redis/redis.h"
#include "platform/storage/storage.h"
#include "platform/log/logger.h"
#include "platform/middleware/middleware.h"

namespace app {

// Set to "1" in the children a pre-forking parent starts.
inline constexpr const char* kPreforkChildEnv = "DEALER_PREFORK_CHILD";
bool IsPreforkChild();

class Application {
 public:
  // `program` and `args` are the command line (args without the program name).
  Application(config::Config cfg, std::string program, std::vector<std::string> args);
  ~Application();

  bool Start();  // the start phase, within 600 seconds
  bool Stop();   // the stop phase, within 15 seconds
  // Start, serve until SIGINT or SIGTERM, stop. Returns the process exit code: 1 when the start
  // or the stop fails, or when the server could not listen (it then stops at once, its stop
  // hooks run, rather than staying up without serving).
  int Run();
  // Whether the last start could not listen on app.port.
  bool ListenFailed() const { return listen_failed_; }
  bool MigrationFailed() const { return migration_failed_; }

  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  db::Database& Database() { return database_; }
  const config::Config& Cfg() const { return cfg_; }
  // The routes as registered, and the API description made from them.
  const http::Router& Router() const { return router_; }
  const api::Document& Document() const { return document_; }
  // The modules, built by the start (for tests and tools that call a service directly).
  resource::Context& Modules() { return modules_; }
  // The request chain (for tests and tools that read its counters or run its tasks).
  middleware::Middleware& Chain() { return middleware_; }

 private:
  void OnStart();
  void OnStop();
  void Listen();
  void PrintBanner(const std::string& host, const std::string& port);

  config::Config cfg_;
  std::string program_;
  std::vector<std::string> args_;
  logging::Logger log_;
  http::Router router_;
  http::ServerOptions server_options_;
  std::unique_ptr<http::Server> server_;
  bool listen_failed_ = false;
  bool migration_failed_ = false;
  db::Database database_;
  std::unique_ptr<redis::Client> shared_;  // none without [redis] url
  middleware::Middleware middleware_;
  storage::MinioStorage minio_;
  identity::KeycloakConfig keycloak_;
  mail::SmtpConfig smtp_;
  api::Document document_;
  api::Routes routes_;
  // Work that outlives its request; built before the modules that queue on it and gone after
  // them, drained at the stop while the database is still open.
  base::Executor background_;
  resource::Context modules_;
  std::optional<users::UsersCallers> callers_;  // who the access rules see, once users exist
  DatabaseLeases leases_;  // who runs each scheduled job, among the processes sharing the database
  Scheduler scheduler_;
  Lifecycle lifecycle_;
  std::vector<pid_t> children_;  // pre-forked children, in the parent
  std::chrono::steady_clock::time_point stop_began_{};  // when the running stop phase began
};

}  // namespace app
