// The start and stop sequence as the log shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "support/test_app.h"

namespace {

// The "message" of every record, in order.
std::vector<std::string> Messages(const support::LogCapture& logs, std::string_view level = "") {
  std::vector<std::string> out;
  for (const std::string& line : logs.Lines()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // Captured lines that are not JSON objects are skipped; with the error code, parse reports
    // them without throwing.
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    if (!level.empty() && o.at("level").as_string() != level) continue;
    // A record without a message still counts as an empty string, so the size of the result is the
    // number of records at that level.
    out.push_back(o.contains("message") ? std::string(o.at("message").as_string()) : "");
  }
  return out;
}

// Compares whole messages, so a text that is merely part of a longer record does not count.
bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Runs the server binary on the development configuration file with `address` and the test
// database, until it ends; `meanwhile` is called every few milliseconds while it runs.
struct ServerRun {
  // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS.
  int status = 0;
  std::string output;
};
// Returns only when the server ends by itself and sets no time limit, so callers use it for starts
// that must fail.
ServerRun RunServer(const config::Config& cfg, const std::string& address, const std::vector<std::string>& args,
                    const std::function<void()>& meanwhile = {}) {
  std::ifstream in(config::ConfigPath("config"));
  std::string toml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto replace_line = [&](std::string_view key, const std::string& value) {
    // The newline in front ties the key to the start of a line, so a longer key ending in the same
    // letters does not match.
    const size_t at = toml.find("\n" + std::string(key) + " = ");
    // Throwing keeps the server from starting with the file's own address or database.
    if (at == std::string::npos) throw std::runtime_error("no key " + std::string(key));
    // Replaces the line without its newlines. In "a\nport = 1\nb" the match is at 1 and the next
    // newline at 10, so 8 characters from 2 on are replaced.
    toml.replace(at + 1, toml.find('\n', at + 1) - at - 1, std::string(key) + " = \"" + value + "\"");
  };
  replace_line("port", address);
  replace_line("dsn", cfg.db_postgres.dsn);
  // The process id keeps test programs running side by side from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("dealer-run-" + std::to_string(getpid()) + ".toml");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(file) << toml;
  const std::string output = file.string() + ".out";
  ServerRun run;
  const pid_t pid = fork();
  // The variable and the redirections are set in the child, so the test process keeps its own
  // environment and output.
  if (pid == 0) {
    setenv("DEALER_CONFIG", file.c_str(), 1);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both streams share one descriptor and so one file position; neither overwrites the other's
    // lines.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(SERVER_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(SERVER_BINARY, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffers copied from the test
    // process, and 127 cannot be mistaken for the expected 1.
    _exit(127);
  }
  // With WNOHANG the result is 0 while the child runs; its process id, or -1 on an error, ends the
  // loop.
  while (waitpid(pid, &run.status, WNOHANG) == 0) {
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream logged(output);
  run.output.assign(std::istreambuf_iterator<char>(logged), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  std::filesystem::remove(output);
  return run;
}

TEST(Lifecycle, StartBannerStatusLinesAndStopLines) {
  auto cfg = support::TestConfig();
  cfg.logger.level = 0;
  // Port 0 lets the system pick a free port, yet the status line is expected to show the
  // configured ":0".
  cfg.app.port = ":0";
  // Capturing starts before the application and outlasts it: the inner block destroys the
  // application, so the stop lines are present when the log is read.
  support::LogCapture logs;
  {
    support::TestApp app(cfg, {});
    EXPECT_EQ(app.Get("/ping").status, 200);
  }
  const auto info = Messages(logs, "info");
  const auto debug = Messages(logs, "debug");
  EXPECT_TRUE(Has(info, "Connected the database succesfully!"));
  EXPECT_TRUE(Has(info, "  ____             _"));  // first banner line
  EXPECT_TRUE(Has(info, "dealer-backend is running at the moment!"));
  for (const char* line : {"Version: -", "Host: :0", "Port: ", "Prefork: Disabled", "Processes: 1"})
    EXPECT_TRUE(Has(debug, line)) << line;
  // Only the beginning is compared, since the number changes with the routes.
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) { return m.starts_with("Handlers: "); }));
  EXPECT_TRUE(Has(debug, "PID: " + std::to_string(getpid())));
  const std::vector<std::string> stop = {"Shutting down the app...", "Running cleanup tasks...",
                                         "1- Shutdown the database", "Shutdown the database succesfully!",
                                         "dealer-backend was successful shutdown.", "\x1b[96msee you again👋\x1b[0m"};
  // The first three stop lines must follow each other directly; the rest need only be present, as
  // other records may come between.
  auto it = std::search(info.begin(), info.end(), stop.begin(), stop.begin() + 3);
  EXPECT_NE(it, info.end());
  for (const auto& line : stop) EXPECT_TRUE(Has(info, line)) << line;
}

TEST(Lifecycle, ProductionHidesStatusLinesAndErrorRecords) {
  auto cfg = support::TestConfig();
  cfg.logger.level = 0;
  cfg.app.production = true;
  support::LogCapture logs;
  {
    support::TestApp app(cfg, {});
    EXPECT_EQ(app.Get("/nothing").status, 404);
  }
  EXPECT_FALSE(Has(Messages(logs, "debug"), "Version: -"));
  EXPECT_TRUE(Messages(logs, "error").empty());

  cfg.app.production = false;
  // A second capture keeps the production run's records out of the count below.
  support::LogCapture dev_logs;
  {
    support::TestApp app(cfg, {});
    app.Get("/nothing");
  }
  // The same unknown path that logged no error in production gives exactly one here.
  EXPECT_EQ(Messages(dev_logs, "error").size(), 1u);
}

TEST(Lifecycle, MissingBannerFileGivesADebugRecordAndOneEmptyLine) {
  auto cfg = support::TestConfig();
  cfg.logger.level = 0;
  const auto previous = std::filesystem::current_path();
  // The banner file is looked up relative to the working directory, so a directory without it
  // makes the start miss it.
  std::filesystem::current_path(::testing::TempDir());
  support::LogCapture logs;
  {
    support::TestApp app(cfg, {});
  }
  // Restored before the checks, so a failed assertion does not leave later tests in the wrong
  // directory.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(Has(Messages(logs, "debug"), "An unknown error occurred when to print ASCII art!"));
  const auto info = Messages(logs, "info");
  auto running = std::find(info.begin(), info.end(), "dealer-backend is running at the moment!");
  ASSERT_NE(running, info.end());
  // Guards the step back to the record before this one.
  ASSERT_NE(running, info.begin());
  EXPECT_EQ(*(running - 1), "");
}

TEST(Lifecycle, AServerThatCannotListenSaysSoAndEndsWithExitCodeOne) {
  auto cfg = support::TestConfig();
  cfg.logger.level = 0;
  // Lives until the end of the test and so keeps its port taken for both attempts below.
  support::TestApp first(cfg, {});
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  {
    support::LogCapture logs;
    cfg.app.port = taken;
    support::TestApp second(cfg, {});
    EXPECT_TRUE(Has(Messages(logs, "error"), "An unknown error occurred when to run server!"));
    EXPECT_TRUE(second.App().ListenFailed());
  }

  // The server itself, on a configuration file DEALER_CONFIG names whose address is taken: it
  // stops (its stop hooks run) and ends with 1 instead of staying up without serving.
  const ServerRun run = RunServer(cfg, taken, {});
  // The exit code means something only if the process ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_NE(run.output.find("An unknown error occurred when to run server!"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("was successful shutdown."), std::string::npos) << run.output;
}

TEST(Lifecycle, AMigrationThatFailsServesNothingAndEndsWithExitCodeOne) {
  auto cfg = support::TestConfig();
  cfg.logger.level = 0;
  support::ResetDatabase(cfg);
  // A view where a table must be: no migration can make it a table.
  support::Sql(cfg, "CREATE VIEW provinces AS SELECT 1 AS id");

  // In the process: the listener is up, but every request is refused while the start is not done.
  {
    support::LogCapture logs;
    support::TestApp app(cfg, {"-migrate"});
    EXPECT_TRUE(app.App().MigrationFailed());
    EXPECT_TRUE(Has(Messages(logs, "error"), "An unknown error occurred when to migrate the database!"));
    for (const char* path : {"/ping", "/provinces"}) {
      const support::HttpReply reply = app.Get(path);
      // Both paths must be refused, even /ping, which answers 200 after a normal start.
      EXPECT_EQ(reply.status, 503) << path;
      EXPECT_FALSE(reply.Header("Retry-After").empty()) << path;
    }
  }

  // The server itself ends with 1 after its stop hooks, and answers no request with 200 meanwhile.
  const uint16_t port = support::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  int served = 0, asked = 0;
  const ServerRun run = RunServer(cfg, address, {"-migrate"}, [&] {
    ++asked;
    try {
      // A 503 is a correct answer here; only a 200 counts as served.
      if (support::Request(port, "GET", "/ping", "", {}).status == 200)
        ++served;
    } catch (const std::exception&) {  // not listening (yet, or any more)
    }
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_NE(run.output.find("An unknown error occurred when to migrate the database!"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("was successful shutdown."), std::string::npos) << run.output;
  // Without at least one attempt, zero served requests would prove nothing.
  EXPECT_GT(asked, 0);
  EXPECT_EQ(served, 0);
  // Clears away the view so that later tests can migrate this database.
  support::ResetDatabase(cfg);
}

}  // namespace
