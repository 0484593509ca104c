// Requests on fibers sharing their I/O thread's pipelined database connection, over loopback:
// every reply answers its own request, transactions stay whole, a blocked handler or a slow peer
// holds up no one else, and a graceful stop waits for requests suspended on the database.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/response.h"
#include "platform/base/fiber.h"
#include "platform/base/transfer.h"
#include "platform/db/database.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "support/raw_connection.h"
#include "support/test_app.h"

namespace {

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A peer over loopback that reads each request's head and answers only once released.
class HeldPeer {
 public:
  HeldPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Serve(); });
  }
  ~HeldPeer() {
    Release();
    shutdown(listener_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    close(listener_);
    for (auto& t : answering_) t.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int HeadsRead() const { return heads_; }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  void Serve() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      answering_.emplace_back([this, client] {
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
        ++heads_;
        gate_.wait();
        static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npeer";
        (void)!write(client, kReply.data(), kReply.size());
        close(client);
      });
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> heads_{0};
  std::atomic<bool> released_{false};
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::thread acceptor_;
  std::vector<std::thread> answering_;  // touched by the acceptor only, joined after it
};

size_t Collect(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// A GET of `url` whose reply body goes to `body`; the caller cleans the handle up.
CURL* PeerGet(const std::string& url, std::string* body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());  // copied by libcurl
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  return easy;
}

class FibersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = support::TestConfig();
    support::Sql(cfg_,
                 "DROP TABLE IF EXISTS fiber_accounts; CREATE TABLE fiber_accounts (id int PRIMARY KEY, balance int);"
                 "INSERT INTO fiber_accounts VALUES (1, 100), (2, 0);"
                 "DROP TABLE IF EXISTS fiber_notes; CREATE TABLE fiber_notes (n int8 PRIMARY KEY);"
                 "CREATE OR REPLACE FUNCTION fiber_note(n int8) RETURNS int8 LANGUAGE sql AS "
                 "'INSERT INTO fiber_notes VALUES (n) RETURNING n'");
    db_ = std::make_unique<db::Database>(cfg_, logging::Default(), 4);
    db_->Connect();
    router_.SetErrorHandler(api::ErrorHandler);
    router_.Get("/value/:n", [this](http::Ctx& c) {
      c.Send(db_->Exec("SELECT $1::int8 + 0", db::MakeParams(std::string(c.Param("n")))).Get(0, 0), "text/plain");
    });
    // Division by zero: the statement fails on the server, after it was sent with others.
    router_.Get("/fail/:n", [this](http::Ctx& c) {
      db_->Exec("SELECT 1 / ($1::int8 - $1::int8)", db::MakeParams(std::string(c.Param("n"))));
      c.Send("no failure", "text/plain");
    });
    // A SELECT that writes: what it did must stay done whatever its neighbours do.
    router_.Get("/note/:n", [this](http::Ctx& c) {
      c.Send(db_->Exec("SELECT fiber_note($1::int8)", db::MakeParams(std::string(c.Param("n")))).Get(0, 0),
             "text/plain");
    });
    router_.Get("/missing/:n", [this](http::Ctx& c) {
      const db::Result r = db_->Exec("SELECT 1 WHERE $1::int8 < 0", db::MakeParams(std::string(c.Param("n"))));
      c.Status(r.Rows() == 0 ? 404 : 200);
      c.Send("missing " + std::string(c.Param("n")), "text/plain");
    });
    router_.Get("/pair/:n", [this](http::Ctx& c) {
      const std::string n(c.Param("n"));
      const std::vector<db::Result> r = db_->ExecAll(
          {{"SELECT $1::int8 + 0", db::MakeParams(n)}, {"SELECT $1::int8 * 2", db::MakeParams(n)}});
      c.Send(std::string(r[0].Get(0, 0)) + "," + r[1].Get(0, 0), "text/plain");
    });
    router_.Get("/transfer", [this](http::Ctx& c) {
      db_->Transaction([](db::Executor& tx) {
        tx.Exec("UPDATE fiber_accounts SET balance = balance - 1 WHERE id = 1");
        tx.Exec("SELECT pg_sleep(0.002)");  // others' statements run meanwhile
        tx.Exec("UPDATE fiber_accounts SET balance = balance + 1 WHERE id = 2");
      });
      c.Send("moved", "text/plain");
    });
    router_.Get("/sum", [this](http::Ctx& c) {
      c.Send(db_->Exec("SELECT sum(balance)::text FROM fiber_accounts").Get(0, 0), "text/plain");
    });
    router_.Get("/sleep", [this](http::Ctx& c) {
      db_->Exec("SELECT pg_sleep(0.3)");
      c.Send("slept", "text/plain");
    });
    // Asks the held peer and answers what it said.
    router_.Get("/peer", [this](http::Ctx& c) {
      std::string body;
      CURL* easy = PeerGet(peer_.Url(), &body);
      const CURLcode result = base::Perform(easy);
      curl_easy_cleanup(easy);
      c.Send(result == CURLE_OK ? body : curl_easy_strerror(result), "text/plain");
    });
    // Asks the held peer twice at once.
    router_.Get("/peers", [this](http::Ctx& c) {
      std::string bodies[2];
      CURL* easies[2];
      base::TransferSet transfers;
      for (int i = 0; i < 2; ++i) {
        easies[i] = PeerGet(peer_.Url(), &bodies[i]);
        transfers.Add(easies[i]);
      }
      int ended = 0;
      while (transfers.Running() > 0) ended += transfers.Next().second == CURLE_OK;
      for (CURL* easy : easies) curl_easy_cleanup(easy);
      c.Send(std::to_string(ended) + ":" + bodies[0] + bodies[1], "text/plain");
    });
    // Waits, off the event loop, until the test lets it go: blocking work that takes its time.
    router_.Get("/held", [this](http::Ctx& c) {
      base::Blocking([&] { released_.wait(); });
      c.Send("released", "text/plain");
    });
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
    db_->Shutdown();
  }

  uint16_t Start(int io_threads, int worker_threads = 8) {
    server_ = std::make_unique<http::Server>(
        http::ServerOptions{.name = "fibers", .io_threads = io_threads, .worker_threads = worker_threads}, router_);
    server_->Start("127.0.0.1:0");
    return server_->Port();
  }

  HeldPeer peer_;
  config::Config cfg_;
  std::unique_ptr<db::Database> db_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Many keep-alive clients at once, mixing statements that answer, find nothing, fail and write:
// each reply is the one its own request asked for, and every write answered is kept.
TEST_F(FibersTest, EveryReplyAnswersItsOwnRequest) {
  const uint16_t port = Start(2);
  constexpr int kClients = 32, kRequests = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      support::RawConnection conn(port);
      for (int i = 0; i < kRequests; ++i) {
        const int n = client * 1000 + i;
        const std::string id = std::to_string(n);
        std::string path, body;
        int status = 200;
        switch ((client + i) % 5) {
          case 0: path = "/value/" + id, body = id; break;
          case 1: path = "/fail/" + id, status = 500; break;
          case 2: path = "/missing/" + id, body = "missing " + id, status = 404; break;
          case 3: path = "/note/" + id, body = id; break;
          default: path = "/pair/" + id, body = id + "," + std::to_string(2 * n); break;
        }
        ASSERT_TRUE(conn.Send(Get(path)));
        const support::HttpReply reply = conn.ReadResponse();
        const bool right = reply.status == status && (body.empty() || reply.body == body);
        if (!right) {
          ++wrong;
          ADD_FAILURE() << path << " answered " << reply.status << ": " << reply.body;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_STREQ(db_->ExecOnce("SELECT count(*) FROM fiber_notes").Get(0, 0),
               std::to_string(kClients * kRequests / 5).c_str());
}

// Transfers run in transactions while other requests read the total through the shared
// connection: no read ever sees half a transfer, and every transfer lands.
TEST_F(FibersTest, TransactionsStayWholeBesideSharedStatements) {
  const uint16_t port = Start(2);
  std::vector<std::thread> clients;
  std::atomic<int> moved{0}, bad_sums{0};
  for (int client = 0; client < 6; ++client) {
    clients.emplace_back([&] {
      support::RawConnection conn(port);
      for (int i = 0; i < 10; ++i) {
        conn.Send(Get("/transfer"));
        if (conn.ReadResponse().status == 200) ++moved;
      }
    });
  }
  for (int client = 0; client < 4; ++client) {
    clients.emplace_back([&] {
      support::RawConnection conn(port);
      for (int i = 0; i < 40; ++i) {
        conn.Send(Get("/sum"));
        const support::HttpReply reply = conn.ReadResponse();
        if (reply.status != 200 || reply.body != "100") ++bad_sums;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(moved, 60);
  EXPECT_EQ(bad_sums, 0);
  EXPECT_STREQ(db_->ExecOnce("SELECT string_agg(balance::text, ',' ORDER BY id) FROM fiber_accounts").Get(0, 0),
               "40,60");
}

// One I/O thread: while a request waits on a slow peer, the thread answers others.
TEST_F(FibersTest, AWaitingHandlerHoldsUpNoOneElse) {
  const uint16_t port = Start(1);
  support::RawConnection held(port);
  ASSERT_TRUE(held.Send(Get("/held")));
  support::RawConnection other(port);
  ASSERT_TRUE(other.Send(Get("/value/7")));
  const support::HttpReply quick = other.ReadResponse();  // would time out if the thread were held
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "7");
  release_.set_value();
  const support::HttpReply slow = held.ReadResponse();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "released");
}

// One I/O thread and one worker: requests waiting on a slow peer are all in flight at once, and
// the thread answers others meanwhile.
TEST_F(FibersTest, PeerWaitsHoldUpNoOneElse) {
  const uint16_t port = Start(1, 1);
  constexpr int kWaiting = 8;
  std::vector<std::unique_ptr<support::RawConnection>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<support::RawConnection>(port));
    ASSERT_TRUE(waiting.back()->Send(Get("/peer")));
  }
  support::RawConnection pair(port);  // two exchanges of one request, at once
  ASSERT_TRUE(pair.Send(Get("/peers")));
  for (int tries = 0; tries < 500 && peer_.HeadsRead() < kWaiting + 2; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer_.HeadsRead(), kWaiting + 2) << "peer exchanges waited for one another";
  support::RawConnection other(port);
  ASSERT_TRUE(other.Send(Get("/value/7")));
  const support::HttpReply quick = other.ReadResponse();  // would time out if the thread were held
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "7");
  peer_.Release();
  for (auto& connection : waiting) {
    const support::HttpReply r = connection->ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "peer");
  }
  EXPECT_EQ(pair.ReadResponse().body, "2:peerpeer");
}

// A graceful stop lets requests suspended on the database finish and answer.
TEST_F(FibersTest, GracefulStopWaitsForRequestsOnTheDatabase) {
  const uint16_t port = Start(2);
  std::vector<std::future<support::HttpReply>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::async(std::launch::async, [port] { return support::Request(port, "GET", "/sleep"); }));
  // Under way once the database runs them.
  for (int tries = 0; tries < 100; ++tries) {
    const db::Result r = db_->ExecOnce("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(0.3)' "
                                       "AND state = 'active'");
    if (std::string(r.Get(0, 0)) != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)));
  for (auto& reply : replies) {
    const support::HttpReply r = reply.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slept");
  }
}

}  // namespace
