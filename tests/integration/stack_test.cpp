// The stacks requests run on: how deep a request went is measured (every test's TestApp holds its
// requests to half a stack), and a request that runs out of stack ends the process with a line
// that names the signal, the request and its id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/fibers.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/crash.h"
#include "support/http_client.h"
#include "support/raw_connection.h"

namespace {

// Uses about `kib` KiB of stack: one frame of a little over a KiB per step, never a tail call.
__attribute__((noinline)) int UseStack(long kib) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(kib);
  if (kib <= 0) return frame[0];
  return UseStack(kib - 1) + frame[0];
}

uint16_t Serve(http::Router& router, std::unique_ptr<http::Server>& server) {
  router.Get("/use/:kib", [](http::Ctx& c) {
    c.Send(std::to_string(UseStack(std::stol(std::string(c.Param("kib"))))), "text/plain");
  });
  server = std::make_unique<http::Server>(http::ServerOptions{.name = "stack", .io_threads = 1}, router);
  server->Start("127.0.0.1:0");
  return server->Port();
}

TEST(StackUse, TheDeepestRequestIsMeasured) {
  http::FiberStacks::MeasureUse();
  http::Router router;
  std::unique_ptr<http::Server> server;
  const uint16_t port = Serve(router, server);
  ASSERT_EQ(support::Request(port, "GET", "/use/8").status, 200);
  const size_t shallow = http::FiberStacks::DeepestUse();
  EXPECT_GE(shallow, 8u * 1024);
  EXPECT_LT(shallow, 64u * 1024);
  ASSERT_EQ(support::Request(port, "GET", "/use/160").status, 200);
  EXPECT_GE(http::FiberStacks::DeepestUse(), 160u * 1024);
  EXPECT_LT(http::FiberStacks::DeepestUse(), http::FiberStacks::kSize);
  server->Shutdown(std::chrono::seconds(5));
}

// Runs a server whose request overflows its stack, in a process of its own.
[[noreturn]] void OverflowAServer() {
  logging::ReportFatalSignals();
  http::Router router;
  std::unique_ptr<http::Server> server;
  const uint16_t port = Serve(router, server);
  support::RawConnection client(port);
  client.Send("GET /use/100000?secret=x HTTP/1.1\r\nHost: x\r\n\r\n");
  client.ReadResponse();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::exit(0);
}

TEST(StackUse, AFaultOnARequestIsReportedWithTheRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The query is left out of the line: it may carry what a log must not keep.
  EXPECT_EXIT(OverflowAServer(), testing::KilledBySignal(SIGSEGV),
              R"(\{"level":"fatal","signal":"SIGSEGV","route":"GET /use/100000","request_id":"[0-9a-f]{16}",)"
              R"("time":"[0-9-]+T[0-9:]+Z","message":"the process ends on a fatal signal"\})");
}

}  // namespace
