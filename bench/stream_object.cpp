// Benchmark helper (not part of the test run): stores a random object, or serves a viewer-style
// route that streams objects from the store, so a script can measure throughput and peak memory.
//
//   stream_object_bench put <object name> <bytes>   store that many random bytes
//   stream_object_bench get <object name> <runs>    read it straight from the store; prints MB/s
//   stream_object_bench serve                        print the port, serve GET /viewer/* until SIGTERM
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/api/response.h"
#include "platform/config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/storage/storage.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const config::Config cfg = config::ParseConfig("config");
  const storage::MinioStorage store = storage::NewMinio(cfg);

  if (mode == "put" && argc == 4) {
    std::string data(std::stoull(argv[3]), '\0');
    std::mt19937_64 generator(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t word = generator();
      std::memcpy(data.data() + i, &word, 8);
    }
    store.ConnectMinio().PutObject(store.Bucket(), argv[2], data);
    return 0;
  }
  if (mode == "get" && argc == 4) {
    const auto client = store.ConnectMinio();
    const int runs = std::stoi(argv[3]);
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      auto object = client.GetObject(store.Bucket(), argv[2]);
      while (size_t n = object->Read(buffer.data(), buffer.size())) total += n;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", static_cast<double>(total) / took.count() / 1e6);
    return 0;
  }
  if (mode != "serve") {
    std::cerr << "usage: stream_object_bench put <object name> <bytes> | get <object name> <runs> | serve\n";
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Get("/viewer/*", [&](http::Ctx& c) {
    try {
      storage::StoredObject object = store.Open(c.Param("*"));
      c.SendStream(std::move(object.body), object.content_type);
    } catch (const storage::Error& e) {
      throw api::FileError(e.what());
    }
  });
  http::Server server(http::ServerOptions{.name = "stream-object-bench"}, router);
  server.Start("127.0.0.1:0");
  std::cout << server.Port() << std::endl;
  int signal_number = 0;
  sigwait(&set, &signal_number);
  server.Shutdown(std::chrono::seconds(5));
  return 0;
}
