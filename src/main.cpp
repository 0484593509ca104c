// Entry point: read the configuration, build the application, run it until a signal.
#include <malloc.h>
#include <signal.h>

#include "app/application.h"
#include "platform/config/config.h"
#include "platform/log/crash.h"
#include "platform/log/logger.h"

int main(int argc, char** argv) {
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  logging::ReportFatalSignals();
  // Request bodies and replies are large and short-lived. glibc raises its mmap threshold after
  // the first large blocks are freed and from then on keeps such blocks in the heap, which
  // rarely shrinks: a burst of uploads would leave the process large for good. A fixed threshold
  // keeps them on mmap, so their memory goes back to the system when the request is done.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  config::Config cfg;
  try {
    cfg = config::ParseConfigFile(config::ServerConfigPath(), &cfg);
  } catch (const std::exception& e) {
    if (!app::IsPreforkChild()) {
      logging::Default().Panic().Err(e.what()).Msg("config not found");
      return 2;
    }
    // A pre-forked child goes on with whatever was decoded.
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  app::Application application(std::move(cfg), argv[0], std::move(args));
  return application.Run();
}
