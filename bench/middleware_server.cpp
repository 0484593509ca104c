// The server for load benchmarks: the development configuration with the request chain set
// from the command line, so a benchmark needs no second configuration file (the file's path
// is fixed when the program is built).
//
//   middleware_bench_server on|nocsrf|off HOST:PORT [server options such as -migrate]
//
// "on": every middleware member enabled (CSRF, compression, recovery, profiling, monitor,
// CORS, a limiter too generous to refuse anything); "nocsrf": the same without sessions and
// CSRF; "off": every member disabled. The process runs as in production, so error replies
// (the unknown route) are not logged.
#include <signal.h>

#include <cstdio>
#include <string>

#include "app/application.h"
#include "platform/config/config.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "on" && mode != "nocsrf" && mode != "off")) {
    std::fprintf(stderr, "usage: %s on|nocsrf|off HOST:PORT [options]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  config::Config cfg = config::ParseConfig("config");
  const bool on = mode != "off";
  cfg.app.port = argv[2];
  cfg.app.production = true;
  cfg.app.prefork = false;
  cfg.app.print_routes = false;
  cfg.logger.level = 3;  // errors only: logging every request would measure the logger
  cfg.logger.prettier = false;
  auto& m = cfg.middleware;
  m.compress = {.enable = on, .level = 1};
  m.recover.enable = on;
  m.pprof.enable = on;
  m.monitor = {.enable = on, .path = "/monitor"};
  m.cors.enable = on;
  if (m.cors.allow_origins.empty()) m.cors.allow_origins = "http://localhost:3000";
  m.limiter = {.enable = on, .max = 1'000'000'000, .expiration_seconds = 60};
  m.csrf.enable = mode == "on";

  std::vector<std::string> args(argv + 3, argv + argc);
  app::Application application(std::move(cfg), argv[0], std::move(args));
  return application.Run();
}
