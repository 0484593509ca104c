#include "app/application.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/database/database.h"
#include "app/flags.h"
#include "app/swagger.h"
#include "platform/api/response.h"
#include "platform/base/staging.h"

namespace app {
namespace {

constexpr std::chrono::seconds kStartLimit{600};
constexpr std::chrono::seconds kStopLimit{15};

// Background work (asynchronous uploads) waits for the network, not the CPU: a few threads, and
// a queue whose staged files on disk stay bounded.
constexpr int kBackgroundThreads = 4;
constexpr size_t kBackgroundQueue = 64;
// At the stop, background work runs until this long after the stop began; then what has not
// started is dropped, and what runs is asked to stop and given kBackgroundGrace more. What the
// stop does afterwards (the audit trail's last rows, at most 4 s, and the database) fits in the
// rest of the stop limit.
constexpr std::chrono::seconds kBackgroundDrain{9};
constexpr std::chrono::milliseconds kBackgroundGrace{1500};

// The cores this process serves on: [app] io-threads when set (several processes share the
// machine), else every core.
int ProcessCores(const config::Config& cfg) {
  if (cfg.app.io_threads > 0) return static_cast<int>(cfg.app.io_threads);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// PostgreSQL does its best with about two busy connections per core: more only adds context
// switches and tail latency. Processes that share a machine split them.
int DatabasePoolSize(const config::Config& cfg) { return std::max(4, 2 * ProcessCores(cfg)); }

http::ServerOptions ServerOptionsFrom(const config::Config& cfg) {
  http::ServerOptions o;
  o.name = cfg.app.name;
  o.idle_timeout = std::chrono::seconds(cfg.app.idle_timeout);
  o.body_limit = cfg.app.body_limit > 0 ? static_cast<size_t>(cfg.app.body_limit) : 4 * 1024 * 1024;
  o.header_limit = 8192;
  if (cfg.app.write_timeout > 0) o.write_timeout = std::chrono::seconds(cfg.app.write_timeout);
  if (cfg.app.queue_limit > 0) o.queue_limit = static_cast<size_t>(cfg.app.queue_limit);
  o.client_connections = static_cast<size_t>(std::max<int64_t>(0, cfg.app.client_connections));
  o.client_body_bytes = static_cast<size_t>(std::max<int64_t>(0, cfg.app.client_body_bytes));
  o.io_threads = ProcessCores(cfg);
  // The workers run what may block (transactions on pooled connections, file staging), one per
  // pooled database connection.
  o.worker_threads = DatabasePoolSize(cfg);
  o.reuse_port = cfg.app.prefork;
  o.trusted_proxies = cfg.app.trusted_proxies;
  return o;
}

mail::Options MailOptionsFrom(const config::Config& cfg) {
  mail::Options o;
  if (!cfg.smtp.ca_file.empty()) {
    const std::filesystem::path ca(cfg.smtp.ca_file);
    o.ca_file = ca.is_absolute() ? ca.string() : (std::filesystem::path(SOURCE_ROOT) / ca).string();
  }
  return o;
}

}  // namespace

bool IsPreforkChild() {
  const char* v = std::getenv(kPreforkChildEnv);
  return v && std::string_view(v) == "1";
}

Application::Application(config::Config cfg, std::string program, std::vector<std::string> args)
    : cfg_(std::move(cfg)),
      program_(std::move(program)),
      args_(std::move(args)),
      log_(logging::NewLogger(cfg_)),
      server_options_(ServerOptionsFrom(cfg_)),
      database_(cfg_, log_, DatabasePoolSize(cfg_)),
      middleware_(router_, cfg_),
      minio_(storage::NewMinio(cfg_)),
      keycloak_(cfg_.keycloak, identity::Options{}),
      smtp_(cfg_.smtp, MailOptionsFrom(cfg_)),
      routes_(router_, document_),
      background_(kBackgroundThreads, kBackgroundQueue),
      modules_(ModuleList(), database_, log_, cfg_, keycloak_, smtp_, minio_, background_),
      leases_(database_, DatabaseLeases::ThisProcess()),
      scheduler_(leases_),
      lifecycle_(log_) {
  api::SetProduction(cfg_.app.production);
  router_.SetErrorHandler(api::ErrorHandler);
  lifecycle_.Append(Hook{"Start", [this] { OnStart(); }, [this] { OnStop(); }});
  lifecycle_.Append(Hook{"RunScheduling",
                         [this] {
                           logging::Flush();  // the line follows the records before it
                           std::fputs("Memulai scheduler...\n", stdout);
                           std::fflush(stdout);
                           scheduler_.Start();
                         },
                         [this] {
                           logging::Flush();
                           std::fputs("Menghentikan scheduler...\n", stdout);
                           std::fflush(stdout);
                           scheduler_.Stop();
                         }});
}

Application::~Application() = default;

void Application::OnStart() {
  // What processes that crashed or were killed left staging goes before this one stages anything.
  if (const size_t removed = base::RemoveAbandonedStaging(); removed > 0)
    log_.Info()
        .Int("directories", static_cast<int64_t>(removed))
        .Msg("removed the staging left by processes that ended");
  // 1-3: the database, the global middleware, the routes.
  const bool connected = database_.Connect();
  if (!cfg_.redis.url.empty()) {
    shared_ = std::make_unique<redis::Client>(cfg_.redis, log_);
    modules_.shared = shared_.get();
  }
  middleware_.Register(database_, routes_, shared_.get());
  routes_.Get("/ping", [](http::Ctx& c) { c.Send("Pong! 👋", "text/plain; charset=utf-8"); })
      .Produces("text/plain")
      .Success("Pong! 👋")
      .Summary("Liveness check")
      .Public();
  RegisterSwagger(routes_, document_);
  const std::vector<resource::Module*> modules = modules_.BuildAll();
  callers_.emplace(modules_.Get<users::UsersModule>().repository, keycloak_);
  routes_.EnforceAccess(&*callers_, api::AccessPolicy::From(cfg_.auth));
  routes_.CachePublicReplies(cfg_.app.public_max_age);
  for (resource::Module* module : modules) {
    module->Routes(routes_);
    for (resource::Job& job : module->Jobs()) scheduler_.Add(std::move(job));
  }
  middleware_.PrepareAuditTrail(document_, &*callers_);
  if (middleware::AuditTrail* audit = middleware_.Audit(); audit && audit->Settings().retention_days > 0) {
    scheduler_.Add(resource::Job{.name = "audit trail retention",
                                 .every = std::chrono::hours(24),
                                 .run = [this, audit] { audit->RemoveExpired([this] { return scheduler_.Running(); }); },
                                 .first = std::chrono::minutes(1)});
  }

  // 4-7: banner and status lines.
  auto [host, port] = config::ParseAddress(cfg_.app.port);
  if (host.empty()) host = "0.0.0.0";
  PrintBanner(host, port);

  // 8: listen in the background.
  Listen();

  // 9-10: options, then migration and seeding when asked.
  const FlagsOutcome flags =
      ParseFlags(program_, args_, Flags{cfg_.db_postgres.migrate, cfg_.db_postgres.seed});
  if (flags.exit_code >= 0) {
    logging::Flush();  // _Exit writes nothing left behind
    std::fputs(flags.output.c_str(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(flags.exit_code);
  }
  // A schema that failed to migrate is never served: the start ends, and the process with it. A
  // database that could not be reached at all was changed by nobody: the start goes on as it
  // does without migration, and requests reach the database once it is back.
  if (flags.flags.migrate && !MigrateModels(database_) && connected) {
    migration_failed_ = true;
    return;
  }
  if (flags.flags.seed) {
    MasterApprovalStatusesSeeder statuses;
    ActivityLogsSeeder activity;
    std::vector<db::Seeder*> seeders = {&statuses, &activity};
    const auto module_seeders = ModuleSeeders();
    for (const auto& s : module_seeders) seeders.push_back(s.get());
    SeedModels(database_, seeders);
  }
  if (server_) server_->SetAvailable(true);
}

void Application::PrintBanner(const std::string& host, const std::string& port) {
  std::string banner;
  std::ifstream in("./storage/ascii_art.txt", std::ios::binary);
  if (in) {
    std::stringstream buffer;
    buffer << in.rdbuf();
    banner = buffer.str();
  } else {
    log_.Debug().Err("open ./storage/ascii_art.txt: no such file or directory").Msg("An unknown error occurred when to print ASCII art!");
  }
  size_t start = 0;
  while (true) {
    const size_t nl = banner.find('\n', start);
    log_.Info().Msg(banner.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  log_.Info().Msg(cfg_.app.name + " is running at the moment!");
  if (cfg_.app.production) return;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  log_.Debug().Msg("Version: -");
  log_.Debug().Msg("Host: " + host);
  log_.Debug().Msg("Port: " + port);
  log_.Debug().Msg(std::string("Prefork: ") + (cfg_.app.prefork ? "Enabled" : "Disabled"));
  log_.Debug().Msg("Handlers: " + std::to_string(router_.HandlerCount()));
  log_.Debug().Msg("Processes: " + std::to_string(cfg_.app.prefork ? cores : 1));
  log_.Debug().Msg("PID: " + std::to_string(getpid()));
}

void Application::Listen() {
  if (cfg_.app.print_routes) {
    logging::Flush();
    for (const std::string& line : router_.RouteTable()) std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (cfg_.app.prefork && !IsPreforkChild()) {
    // The parent serves nothing itself: each child runs the whole start sequence and shares
    // the listen address.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        setenv(kPreforkChildEnv, "1", 1);
        execv("/proc/self/exe", argv.data());
        std::_Exit(127);
      }
      if (pid > 0) children_.push_back(pid);
      else log_.Error().Err(std::strerror(errno)).Msg("An unknown error occurred when to run server!");
    }
    return;
  }
  listen_failed_ = false;
  try {
    server_ = std::make_unique<http::Server>(server_options_, router_);
    // Listening comes first, but requests wait (503 with Retry-After) until migration and
    // seeding are done.
    server_->SetAvailable(false);
    middleware_.ObserveWorkers([server = server_.get()] { return server->Workers(); });
    server_->Start(cfg_.app.port);
  } catch (const std::exception& e) {
    server_.reset();
    listen_failed_ = true;
    log_.Error().Err(e.what()).Msg("An unknown error occurred when to run server!");
  }
}

void Application::OnStop() {
  log_.Info().Msg("Shutting down the app...");
  if (server_ && !server_->Shutdown(std::chrono::seconds(10))) {
    log_.Panic().Err("context deadline exceeded").Msg("graceful shutdown failed");
    std::abort();
  }
  for (pid_t child : children_) kill(child, SIGTERM);
  for (pid_t child : children_) waitpid(child, nullptr, 0);
  children_.clear();
  // No request queues work any more; what is queued runs while the database is still open.
  const auto began = stop_began_ == std::chrono::steady_clock::time_point{}
                         ? std::chrono::steady_clock::now()
                         : stop_began_;
  const base::Executor::Drained drained =
      background_.Drain(began + kBackgroundDrain, kBackgroundGrace);
  if (drained.dropped > 0 || drained.stopped > 0) {
    log_.Warn()
        .Int("dropped", static_cast<int64_t>(drained.dropped))
        .Int("stopped", static_cast<int64_t>(drained.stopped))
        .Int("still_running", static_cast<int64_t>(drained.running))
        .Msg("background work cut short by the stop");
  }
  middleware_.Stop();
  log_.Info().Msg("Running cleanup tasks...");
  log_.Info().Msg("1- Shutdown the database");
  database_.Shutdown();
  log_.Info().Msg(cfg_.app.name + " was successful shutdown.");
  log_.Info().Msg("\x1b[96msee you again👋\x1b[0m");
}

bool Application::Start() { return lifecycle_.Start(kStartLimit); }

bool Application::Stop() {
  stop_began_ = std::chrono::steady_clock::now();
  return lifecycle_.Stop(kStopLimit);
}

int Application::Run() {
  // Signals are blocked in main before any thread starts; wait for one here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (!Start()) return 1;
  if (listen_failed_ || migration_failed_) {
    // Nothing is served: end, so that a supervisor sees the failure and can start it again.
    Stop();
    return 1;
  }
  int signal_number = 0;
  sigwait(&set, &signal_number);
  log_.Info().Str("signal", signal_number == SIGINT ? "interrupt" : "terminated").Msg("received signal");
  return Stop() ? 0 : 1;
}

}  // namespace app
