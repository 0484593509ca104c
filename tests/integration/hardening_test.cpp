// What the server does with hostile or broken peers and clients: request framing another reader
// could take differently, clients that never read, an overload, a restarted database and an
// identity server that is down.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/raw_connection.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using support::RawConnection;
using support::TestApp;

class FramingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cfg = support::TestConfig();
    support::ResetDatabase(cfg);
    app_ = new TestApp(cfg);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static TestApp* app_;
};
TestApp* FramingTest::app_ = nullptr;

// Each head is followed by bytes that would be a second request if the body were taken to end
// where a lenient reader thinks it does. The refusal must come, the connection must close, and
// the second request must never be answered.
TEST_F(FramingTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    const char* version;
    const char* fields;
    int status;
  };
  const Case cases[] = {
      {"unknown coding", "HTTP/1.1", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "HTTP/1.1", "Transfer-Encoding: identity\r\n", 400},
      {"a look-alike of chunked", "HTTP/1.1", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked not last", "HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"chunked twice", "HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"an empty coding", "HTTP/1.1", "Transfer-Encoding: , chunked\r\n", 400},
      {"a coding we cannot decode", "HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"codings over two lines", "HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"length, then a coding", "HTTP/1.1", "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n", 400},
      {"chunked, then a length", "HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", 400},
      {"a coding on HTTP/1.0", "HTTP/1.0", "Transfer-Encoding: chunked\r\n", 400},
      {"two Host lines", "HTTP/1.1", "Host: other\r\n", 400},
      {"an unknown expectation", "HTTP/1.1", "Expect: 200-ok\r\n", 417},
  };
  const std::string smuggled = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(app_->Port(), {.receive_timeout = 5s});
    ASSERT_TRUE(client.Send(std::string("POST /provinces ") + c.version + "\r\nHost: x\r\n" + c.fields +
                            "Content-Type: application/json\r\n\r\n" + smuggled));
    const support::HttpReply reply = client.ReadResponse();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_EQ(reply.Json().at("code").as_int64(), c.status);
    const std::string rest = client.ReadRest();
    EXPECT_EQ(rest.find("Pong"), std::string::npos) << "the body was served as a request";
  }
}

TEST_F(FramingTest, HostMustBeOneValidValueAndAbsoluteTargetsAreRoutedByTheirPath) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n", 400},
      {"two values in one line", "GET /ping HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"a blank inside", "GET /ping HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a path in the host", "GET /ping HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a port that is not a number", "GET /ping HTTP/1.1\r\nHost: a:http\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /ping HTTP/1.0\r\n\r\n", 200},
      {"a name and port", "GET /ping HTTP/1.1\r\nHost: shop.example:8800\r\nConnection: close\r\n\r\n", 200},
      {"an IPv6 literal", "GET /ping HTTP/1.1\r\nHost: [::1]:8800\r\nConnection: close\r\n\r\n", 200},
      {"an absolute-form target",
       "GET http://shop.example/ping HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n", 200},
      {"an absolute-form target with a query",
       "GET http://shop.example:8800/provinces?limit=1 HTTP/1.1\r\nHost: shop.example:8800\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(app_->Port(), {.receive_timeout = 5s});
    ASSERT_TRUE(client.Send(c.request));
    const std::string reply = client.ReadRest();  // every case ends with the server's close
    EXPECT_NE(reply.find(c.status == 200 ? " 200 OK\r\n" : " 400 Bad Request\r\n"), std::string::npos) << reply;
    if (c.status == 400) EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    else EXPECT_TRUE(reply.find("Pong") != std::string::npos || reply.find("\"success\":true") != std::string::npos) << reply;
  }
}

// One address may hold only so many connections and so many body bytes at once.
TEST(ClientBounds, ConnectionsAndBodyBytesOfOneAddressAreBounded) {
  auto cfg = support::TestConfig();
  cfg.app.client_connections = 3;
  cfg.app.client_body_bytes = 1000;
  support::ResetDatabase(cfg);
  TestApp app(cfg);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawConnection>(app.Port(), RawConnection::Options{.receive_timeout = 5s}));
      ASSERT_TRUE(held.back()->Send(ping));
      ASSERT_EQ(held.back()->ReadResponse().status, 200);
    }
    RawConnection fourth(app.Port(), {.receive_timeout = 5s});
    fourth.Send(ping);
    const support::HttpReply refused = fourth.ReadResponse();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    EXPECT_EQ(refused.Json().at("success"), false);
    EXPECT_TRUE(fourth.ClosedByServer());
  }
  // Once they are closed the address may connect again.
  for (int attempt = 0; attempt < 50 && app.Get("/ping").status != 200; ++attempt) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app.Get("/ping").status, 200);

  const std::string head = "POST /provinces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // A declared length past the allowance is refused before the body is read.
  RawConnection declared(app.Port(), {.receive_timeout = 5s});
  ASSERT_TRUE(declared.Send(head + "Content-Length: 2000\r\n\r\n"));
  support::HttpReply r = declared.ReadResponse();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "1");
  // A chunked body is counted as it arrives.
  RawConnection chunked(app.Port(), {.receive_timeout = 5s});
  const std::string chunk(600, ' ');
  ASSERT_TRUE(chunked.Send(head + "Transfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n"));
  r = chunked.ReadResponse();
  EXPECT_EQ(r.status, 503) << r.body;
  // What the refused requests held was given back: a body within the allowance is served.
  const std::string body = R"({"provName":"Bounded","locationId":1,"status":1,"timezone":"WIB"})";
  RawConnection fits(app.Port(), {.receive_timeout = 5s});
  ASSERT_TRUE(fits.Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  r = fits.ReadResponse();
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(FramingTest, ChunkedBodiesAndTheContinueHandshakeAreServed) {
  const std::string body = R"({"provName":"Chunked","locationId":1,"status":1,"timezone":"WIB"})";
  const size_t half = body.size() / 2;
  auto hex = [](size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  RawConnection client(app_->Port(), {.receive_timeout = 5s});
  ASSERT_TRUE(client.Send("POST /provinces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          hex(half) + "\r\n" + body.substr(0, half) + "\r\n" + hex(body.size() - half) + "\r\n" +
                          body.substr(half) + "\r\n0\r\n\r\n"));
  support::HttpReply reply = client.ReadResponse();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Json().at("messages").at(0).as_string(), "Provinces successfully created");

  // The same connection goes on: the client asks before sending its body and waits for the go.
  ASSERT_TRUE(client.Send("POST /provinces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Expect: 100-Continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 100);
  ASSERT_TRUE(client.Send(body));
  reply = client.ReadResponse();
  EXPECT_EQ(reply.status, 200) << reply.body;

  // A last chunk whose line ends arrive one read at a time.
  ASSERT_TRUE(client.Send("POST /provinces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          hex(body.size()) + "\r\n" + body + "\r\n0\r\n"));
  for (const char* piece : {"\r", "\n"}) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.Send(piece));
  }
  reply = client.ReadResponse();
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// The body limit counts chunk data only; a chunk line or a trailer that never ends must not make
// the server hold everything sent until the idle timeout.
TEST_F(FramingTest, ChunkLinesAndTrailersThatNeverEndAreRefused) {
  struct Case {
    const char* name;
    const char* start;
    char filler;  // repeated past any bound, with no line end
  };
  const Case cases[] = {
      {"a chunk extension", "4;name=", 'a'},
      {"a chunk size", "", '0'},
      {"a trailer", "4\r\nabcd\r\n0\r\nX-Trailer: ", 'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(app_->Port(), {.receive_timeout = 10s});
    ASSERT_TRUE(client.Send(std::string("POST /provinces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n") +
                            c.start + std::string(512 * 1024, c.filler)));
    const support::HttpReply reply = client.ReadResponse();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
}

// A client that sends requests and never reads their replies has its connection closed once a
// reply has waited for it longer than the write timeout; other clients are served meanwhile.
TEST(SlowReaders, AClientThatNeverReadsIsDroppedAtTheWriteDeadline) {
  auto cfg = support::TestConfig();
  cfg.app.write_timeout = 1;
  cfg.app.idle_timeout = 60;  // the write deadline, not the idle one, must end it
  TestApp app(cfg);
  const size_t reply_size = support::Request(app.Port(), "GET", "/swagger/doc.json").body.size();
  ASSERT_GT(reply_size, 1000u);
  // Far more than the socket buffers on both ends can hold.
  const size_t count = 32 * 1024 * 1024 / reply_size + 1;
  std::string pipeline;
  for (size_t i = 0; i < count; ++i) pipeline += "GET /swagger/doc.json HTTP/1.1\r\nHost: x\r\n\r\n";

  RawConnection reader(app.Port(), {.receive_timeout = 5s, .receive_buffer = 4096});
  ASSERT_TRUE(reader.Send(pipeline));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(support::Request(app.Port(), "GET", "/ping").status, 200);

  const std::string received = reader.ReadRest();
  size_t replies = 0;
  for (size_t at = 0; (at = received.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++replies;
  EXPECT_LT(replies, count) << "every reply was delivered: the connection outlived its deadline";
}

// Holds an exclusive lock on a table until released, so requests that read it wait.
class TableLock {
 public:
  TableLock(const config::Config& cfg, const std::string& table) : conn_(PQconnectdb(cfg.db_postgres.dsn.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    PQclear(PQexec(conn_, "BEGIN"));
    PGresult* r = PQexec(conn_, ("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error("cannot lock " + table);
  }
  void Release() {
    if (!conn_) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(conn_);
    conn_ = nullptr;
  }
  ~TableLock() { Release(); }

 private:
  PGconn* conn_;
};

// A client that opens a connection and sends half a head, or sends nothing after a reply, has
// its connection closed at the idle deadline; a request whose handler outlasts that deadline is
// still answered, since the client is not what it waits on.
TEST(SlowReaders, IdleConnectionsCloseAtTheIdleDeadline) {
  auto cfg = support::TestConfig();
  cfg.app.idle_timeout = 1;
  support::ResetDatabase(cfg);
  TestApp app(cfg);
  TableLock lock(cfg, "provinces");  // holds the slow request's handler
  RawConnection half(app.Port(), {.receive_timeout = 5s});
  ASSERT_TRUE(half.Send("GET /ping HTTP/1.1\r\nHost: x\r\n"));
  RawConnection kept(app.Port(), {.receive_timeout = 5s});
  ASSERT_TRUE(kept.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(kept.ReadResponse().status, 200);
  RawConnection slow(app.Port(), {.receive_timeout = 10s});
  ASSERT_TRUE(slow.Send("GET /provinces HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(half.ClosedByServer());
  EXPECT_TRUE(kept.ClosedByServer());
  std::this_thread::sleep_for(1s);  // the slow request has outlived the idle deadline
  lock.Release();
  EXPECT_EQ(slow.ReadResponse().status, 200);
}

// When every I/O thread handles as many requests as it may, a new request is answered 503 with
// Retry-After at once instead of waiting; the ones being handled are served, and so is what
// comes after.
TEST(Overload, AFullQueueShedsWithRetryAfterAndRecovers) {
  auto cfg = support::TestConfig();
  cfg.app.queue_limit = 1;
  support::ResetDatabase(cfg);
  TestApp app(cfg);
  TableLock lock(cfg, "provinces");

  constexpr int kRequests = 40;  // more than the I/O threads may handle on any machine this runs on
  std::vector<std::future<support::HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return support::Request(app.Port(), "GET", "/provinces"); }));
  // The refused ones answer while the lock still holds the others.
  std::this_thread::sleep_for(2s);
  int refused = 0;
  for (auto& f : replies) {
    if (f.wait_for(0s) != std::future_status::ready) continue;
    const support::HttpReply r = f.get();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "1");
    ++refused;
    f = {};
  }
  EXPECT_GT(refused, 0);
  lock.Release();
  for (auto& f : replies) {
    if (!f.valid()) continue;
    EXPECT_EQ(f.get().status, 200);
  }
  EXPECT_EQ(support::Request(app.Port(), "GET", "/provinces").status, 200);
}

// A statement that runs past [db.postgres] statement-timeout-ms is cancelled by the database and
// answered 503 with Retry-After and the generic text (the statement's error stays in the log);
// the connection serves the next request. Migration runs without the limit: waiting on a locked
// table far longer than it, it still completes.
TEST(StatementTimeout, ASlowStatementIsAnswered503ButMigrationIsNotCut) {
  auto cfg = support::TestConfig();
  cfg.db_postgres.statement_timeout_ms = 300;
  support::ResetDatabase(cfg);
  { TestApp made(cfg); }
  support::Sql(cfg, "DROP INDEX idx_articles_public_title");
  auto lock = std::make_unique<TableLock>(cfg, "articles");
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    lock->Release();
  });
  TestApp app(cfg);  // migrates while the lock holds
  release.join();
  EXPECT_EQ(std::string(app.App()
                            .Database()
                            .Exec("SELECT to_regclass('idx_articles_public_title') IS NOT NULL")
                            .Get(0, 0)),
            "t")
      << "migration was cut";

  TableLock provinces(cfg, "provinces");
  const support::HttpReply slow = support::Request(app.Port(), "GET", "/provinces");
  EXPECT_EQ(slow.status, 503) << slow.body;
  EXPECT_EQ(slow.Header("Retry-After"), "5");
  const std::string id = slow.Header("X-Request-Id");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(slow.body,
            R"x({"success":false,"code":503,"messages":["Service Unavailable (request id )x" + id +
                R"x()"]})x");
  provinces.Release();
  EXPECT_EQ(support::Request(app.Port(), "GET", "/provinces").status, 200);
}

// A PostgreSQL cluster of the test's own, so it can be restarted without disturbing anyone.
class PrivatePostgres {
 public:
  PrivatePostgres() {
    char pattern[] = "/var/tmp/dealer-test-pg-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    port_ = support::FreePort();
    Run("chown postgres " + dir_, /*as_postgres=*/false);
    Run("/usr/lib/postgresql/15/bin/initdb -D " + dir_ + "/data -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null");
    Run(PgCtl() + " -o '-p " + std::to_string(port_) + " -k " + dir_ +
        " -c listen_addresses=127.0.0.1 -c fsync=off' -l " + dir_ + "/log -w start >/dev/null");
  }
  ~PrivatePostgres() {
    std::system((AsPostgres() + PgCtl() + " -m immediate stop >/dev/null 2>&1").c_str());
    std::filesystem::remove_all(dir_);
  }
  void Restart() { Run(PgCtl() + " -m fast -w restart >/dev/null"); }
  std::string Dsn() const { return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres"; }

 private:
  // PostgreSQL refuses to run as root.
  static std::string AsPostgres() { return geteuid() == 0 ? "runuser -u postgres -- " : ""; }
  std::string PgCtl() const { return "/usr/lib/postgresql/15/bin/pg_ctl -D " + dir_ + "/data"; }
  void Run(const std::string& command, bool as_postgres = true) {
    if (!as_postgres && geteuid() != 0) return;
    const std::string line = (as_postgres ? AsPostgres() : "") + command;
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
  }

  std::string dir_;
  int port_ = 0;
};

// After a restart every pooled connection is dead; the next requests notice it before sending
// and use new connections, so nobody sees the restart.
TEST(DatabaseRestart, RequestsAfterARestartSucceed) {
  PrivatePostgres postgres;
  auto cfg = support::TestConfig();
  cfg.db_postgres.dsn = postgres.Dsn();
  TestApp app(cfg);
  const auto create = [&](const std::string& name) {
    return support::JsonRequest(app.Port(), "POST", "/provinces",
                                boost::json::object{{"provName", name}, {"locationId", 1}, {"status", 1}, {"timezone", "WIB"}});
  };
  // Fill the pool with idle connections.
  std::vector<std::future<support::HttpReply>> warm;
  for (int i = 0; i < 8; ++i)
    warm.push_back(std::async(std::launch::async, [&] { return support::Request(app.Port(), "GET", "/provinces"); }));
  for (auto& f : warm) ASSERT_EQ(f.get().status, 200);
  ASSERT_EQ(create("Before").status, 200);

  postgres.Restart();

  EXPECT_EQ(support::Request(app.Port(), "GET", "/provinces").status, 200);
  const support::HttpReply created = create("After");
  EXPECT_EQ(created.status, 200) << created.body;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(support::Request(app.Port(), "GET", "/provinces").status, 200);
  const support::HttpReply list = support::Request(app.Port(), "GET", "/provinces?limit=100");
  const boost::json::value rows = list.Json().at("data");
  int stored = 0;
  for (const auto& row : rows.as_array()) {
    const auto& name = row.at("provName").as_string();
    stored += name == "Before" || name == "After";
  }
  EXPECT_EQ(stored, 2) << list.body;
}

// An identity server that cannot be reached is reported as such (503), never as wrong
// credentials; a wrong password against a working server stays the refusal it is.
TEST(IdentityOutage, SignInTellsAnOutageFromAWrongPassword) {
  auto cfg = support::TestConfig();
  support::ResetDatabase(cfg);
  {
    TestApp app(cfg);
    const support::HttpReply wrong = support::JsonRequest(
        app.Port(), "POST", "/users/login", boost::json::object{{"username", "nobody"}, {"password", "wrong"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.Json().at("messages").at(0).as_string(), "Invalid User Credentials");
  }
  cfg.keycloak.endpoint = "http://127.0.0.1:1";  // nothing listens there
  TestApp down(cfg);
  for (const char* path : {"/users/login", "/users/pareto-login"}) {
    const support::HttpReply reply = support::JsonRequest(
        down.Port(), "POST", path, boost::json::object{{"username", "someone"}, {"password", "secret"}});
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(reply.Json().at("messages").at(0).as_string(), "identity server unavailable") << path;
  }
}

}  // namespace
