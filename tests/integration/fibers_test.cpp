// Requests on fibers sharing their I/O thread's pipelined database connection, over loopback:
// every reply answers its own request, transactions stay whole, a blocked handler holds up no
// one else, and a graceful stop waits for requests suspended on the database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/response.h"
#include "platform/base/fiber.h"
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
    // Waits, off the event loop, until the test lets it go: a peer that takes its time.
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

  uint16_t Start(int io_threads) {
    server_ = std::make_unique<http::Server>(http::ServerOptions{.name = "fibers", .io_threads = io_threads}, router_);
    server_->Start("127.0.0.1:0");
    return server_->Port();
  }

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
