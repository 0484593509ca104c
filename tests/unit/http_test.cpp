// Routing, paging and the reply formats, without a network.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/api/pagination.h"
#include "platform/api/response.h"
#include "platform/records/timestamp.h"
#include "platform/base/sha256.h"
#include "platform/http/client_address.h"
#include "platform/http/request_body.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace {

// Dispatches in the calling thread and returns the finished reply, so a test can look at the
// variables its handlers captured right after the call.
http::ResponseData Call(const http::Router& router, std::string_view method, std::string_view target) {
  http::RequestData request;
  request.method = method;
  request.target = target;
  return router.Dispatch(request);
}

TEST(Router, MatchesInRegistrationOrderWithParamsAndRemainder) {
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  std::vector<std::string> seen;
  router.Use([&](http::Ctx& c) {
    seen.push_back("mw");
    c.Next();
  });
  // Registered before "/items/:id", which would match the same path; the first match wins, so
  // swapping the two lines would give "id=special".
  router.Get("/items/special", [&](http::Ctx& c) { c.Send("special", "text/plain"); });
  router.Get("/items/:id", [&](http::Ctx& c) { c.Send("id=" + std::string(c.Param("id")), "text/plain"); });
  router.Get("/files/*", [&](http::Ctx& c) { c.Send("rest=" + std::string(c.Param("*")), "text/plain"); });
  // Calling Next without sending a reply passes the request on to the next matching route, here
  // the second one for the same path.
  router.Get("/fallthrough", [&](http::Ctx& c) { c.Next(); });
  router.Get("/fallthrough", [&](http::Ctx& c) { c.Send("second", "text/plain"); });
  auto group = router.MakeGroup("/things");
  group.Get("/", [&](http::Ctx& c) { c.Send("root", "text/plain"); });

  EXPECT_EQ(Call(router, "GET", "/items/special").body, "special");
  // The query is cut off before the path is matched, so it does not end up in the parameter.
  EXPECT_EQ(Call(router, "GET", "/items/42?x=1").body, "id=42");
  EXPECT_EQ(Call(router, "GET", "/items/a%20b").body, "id=a b");
  EXPECT_EQ(Call(router, "GET", "/files/a/b.txt").body, "rest=a/b.txt");
  EXPECT_EQ(Call(router, "GET", "/files/").body, "rest=");
  EXPECT_EQ(Call(router, "GET", "/fallthrough").body, "second");
  // The group's "/" answers for the bare prefix as well as for the prefix with a trailing slash.
  EXPECT_EQ(Call(router, "GET", "/things").body, "root");
  EXPECT_EQ(Call(router, "GET", "/things/").body, "root");
  // No HEAD route is registered; the GET route answers it.
  EXPECT_EQ(Call(router, "HEAD", "/things").status, 200);
  // One entry for each of the nine calls above. The fall-through request counts once, because the
  // middleware runs per request and not per handler.
  EXPECT_EQ(seen.size(), 9u);

  // A parameter takes exactly one segment, so "/items/1/2" matches no route and gives 404.
  // "/items/1" does exist for GET, so another method on it gives 405.
  auto missing = Call(router, "GET", "/items/1/2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"success":false,"code":404,"messages":["Cannot GET /items/1/2"]})");
  auto wrong = Call(router, "DELETE", "/items/1");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"success":false,"code":405,"messages":["Method Not Allowed"]})");
}

// An api::Error keeps its own status and message, another std::exception becomes a 500 with its
// message, and even a thrown int is caught and becomes a 500. The CSRF handler replies with a JSON
// shape of its own instead of the usual envelope.
TEST(Router, ErrorKindsBecomeEnvelopes) {
  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Get("/app", [](http::Ctx&) { throw api::Error(401, "Unauthorized"); });
  router.Get("/plain", [](http::Ctx&) { throw std::runtime_error("record not found"); });
  router.Get("/odd", [](http::Ctx&) { throw 42; });
  router.Get("/bad", [](http::Ctx& c) { api::ErrorBadRequest(c, "nope"); });
  router.Get("/csrf", [](http::Ctx& c) { api::CsrfErrorHandler(c, "csrf token invalid"); });
  EXPECT_EQ(Call(router, "GET", "/app").body, R"({"success":false,"code":401,"messages":["Unauthorized"]})");
  EXPECT_EQ(Call(router, "GET", "/plain").body, R"({"success":false,"code":500,"messages":["record not found"]})");
  EXPECT_EQ(Call(router, "GET", "/odd").status, 500);
  EXPECT_EQ(Call(router, "GET", "/bad").body, R"({"success":false,"code":400,"messages":["nope"]})");
  auto csrf = Call(router, "GET", "/csrf");
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(csrf.body, R"({"error":"CSRF protection: csrf token invalid"})");
}

TEST(TrustedProxies, TheClientIsTheRightMostHopThatIsNoTrustedProxy) {
  // Entries may be separated by commas or by spaces, and single addresses mix with networks of
  // both families.
  const http::TrustedProxies proxies("127.0.0.1, 10.0.0.0/8 ::1 2001:db8::/32");
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"198.51.100.7", "203.0.113.9", "", "198.51.100.7"},               // an untrusted peer's header changes nothing
      {"127.0.0.1", "", "", "127.0.0.1"},                                // a trusted peer without a header
      {"127.0.0.1", "203.0.113.9", "", "203.0.113.9"},
      {"127.0.0.1", "6.6.6.6, 203.0.113.9, 10.1.2.3", "", "203.0.113.9"},  // a spoofed first hop is ignored
      {"127.0.0.1", "10.0.0.5, 10.1.2.3", "", "10.0.0.5"},              // all trusted: the first
      {"127.0.0.1", "203.0.113.9:4711", "", "203.0.113.9"},
      {"::1", "[2001:db9::1]:80, 2001:db8::5", "", "2001:db9::1"},
      {"::ffff:127.0.0.1", "203.0.113.9", "", "203.0.113.9"},           // a mapped IPv4 peer
      {"127.0.0.1", "", "for=192.0.2.60;proto=http, for=\"[2001:db8::1]:4711\"", "192.0.2.60"},
      {"127.0.0.1", "unknown", "", "127.0.0.1"},                         // an unreadable hop: the peer
  };
  for (const Case& c : cases) EXPECT_EQ(proxies.ClientOf(c.peer, c.forwarded_for, c.forwarded), c.client) << c.forwarded_for << c.forwarded;
  // Without any trusted proxy the header is ignored and the peer is the client.
  EXPECT_EQ(http::TrustedProxies().ClientOf("127.0.0.1", "203.0.113.9", ""), "127.0.0.1");
  // A prefix longer than the family's 32 or 128 bits, a host name and a prefix that is no number
  // must be refused at construction.
  for (const char* bad : {"10.0.0.0/33", "example.org", "10.0.0.1/x", "::1/129"})
    EXPECT_THROW(http::TrustedProxies{bad}, std::invalid_argument) << bad;
}

TEST(AddressList, ListedAddressesAndNetworksOfEitherFamily) {
  const http::AddressList list({"127.0.0.1/8", "::1", " 192.0.2.7 ", "", "fd00::/8"}, "allow");
  // A port after a bracketed address and the IPv6 form of an IPv4 address do not hinder the match.
  for (const char* in : {"127.0.0.1", "127.200.0.9", "::1", "[::1]:8080", "192.0.2.7", "fd12::5", "::ffff:127.0.0.2"})
    EXPECT_TRUE(list.Contains(in)) << in;
  for (const char* out : {"128.0.0.1", "::2", "fe80::1", "192.0.2.8", "", "localhost"})
    EXPECT_FALSE(list.Contains(out)) << out;
  // An empty list admits nothing, not everything.
  EXPECT_FALSE(http::AddressList().Contains("127.0.0.1"));
  // Caught by hand because the text matters: the second argument names the setting, and the
  // message must point to it and to the bad entry.
  try {
    http::AddressList(std::vector<std::string>{"10.0.0.0/8", "localhost"}, "middleware.metrics.allow");
    ADD_FAILURE() << "a host name was taken for an address";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), R"(middleware.metrics.allow: "localhost" is no address or network)");
  }
}

TEST(Paging, TheArithmeticTable) {
  struct Case { int64_t count, limit, page, total, next, previous; };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Pages are rounded up, so 25 rows at 10 give 3. The next page is page + 1 but stays put on the
  // last page, and the previous one stops at 1. With no rows or a limit of 0 the total is 0 and
  // page 1 still names 2 as next. The row of largest values would overflow if the rounding were
  // done as count + limit - 1, or if 1 were added to the page.
  for (const Case& c : {Case{25, 10, 3, 3, 3, 2}, Case{25, 10, 1, 3, 2, 1}, Case{0, 10, 1, 0, 2, 1},
                        Case{3, 10, 1, 1, 1, 1}, Case{5, 2, 2, 3, 3, 1}, Case{5, 0, 1, 0, 2, 1},
                        Case{kMax, kMax, kMax, 1, kMax, kMax - 1}}) {
    api::Pagination p{.limit = c.limit, .page = c.page};
    p.ApplyCount(c.count);
    EXPECT_EQ(p.total_page, c.total) << c.count << "/" << c.limit << "/" << c.page;
    EXPECT_EQ(p.next_page, c.next) << c.count << "/" << c.limit << "/" << c.page;
    EXPECT_EQ(p.previous_page, c.previous) << c.count << "/" << c.limit << "/" << c.page;
  }
  api::Pagination empty{.limit = 10, .page = 1, .sort = "desc", .sort_by = "id"};
  empty.ApplyCount(0);
  // With no rows the reply has no key for the total at all, rather than one with the value 0.
  EXPECT_EQ(boost::json::serialize(api::ToJson(empty)), R"({"limit":10,"page":1,"nextPage":2,"previousPage":1,"sort":"desc","sortBy":"id"})");
}

TEST(Paging, ReadFromTheQuery) {
  http::Router router;
  api::Pagination seen;
  router.Get("/list", [&](http::Ctx& c) { seen = api::Paginate(c); });
  Call(router, "GET", "/list");
  EXPECT_EQ(seen.limit, 10);
  EXPECT_EQ(seen.page, 1);
  EXPECT_EQ(seen.sort, "desc");
  EXPECT_EQ(seen.sort_by, "id");
  // An unreadable limit falls back to 10 and page 0 becomes 1, so the offset is (1 - 1) * 10 = 0.
  Call(router, "GET", "/list?limit=abc&page=0&sort=asc&sortBy=name");
  EXPECT_EQ(seen.limit, 10);
  EXPECT_EQ(seen.page, 1);
  EXPECT_EQ(seen.offset, 0);
  EXPECT_EQ(seen.sort_by, "name");
  // A negative page is kept as sent, and the offset follows from it: (-1 - 1) * 5 = -10.
  Call(router, "GET", "/list?limit=5&page=-1");
  EXPECT_EQ(seen.page, -1);
  EXPECT_EQ(seen.offset, -10);
  // A page and limit whose offset does not fit keep the nearest end of the range.
  Call(router, "GET", "/list?limit=9223372036854775807&page=3");
  EXPECT_EQ(seen.offset, std::numeric_limits<int64_t>::max());
  // Here page - 1 already leaves the range, before the multiplication by the limit.
  Call(router, "GET", "/list?limit=2&page=-9223372036854775808");
  EXPECT_EQ(seen.offset, std::numeric_limits<int64_t>::min());
}

TEST(Formats, Rfc3339TrimsTheFraction) {
  using namespace std::chrono;
  // The reference instant is 10:05 UTC; 17:05 at +07 below is the same instant, so parsing must
  // apply the offset.
  const records::Timestamp t = records::Timestamp{sys_days{2024y / 2 / 29}} + hours{10} + minutes{5};
  EXPECT_EQ(records::FormatRfc3339(t), "2024-02-29T10:05:00Z");
  EXPECT_EQ(records::FormatRfc3339(t + milliseconds{120}), "2024-02-29T10:05:00.12Z");
  EXPECT_EQ(records::ParseTimestamp("2024-02-29 17:05:00+07"), t);
  EXPECT_EQ(records::ParseTimestamp("2024-02-29T10:05:00.120000Z"), t + milliseconds{120});
  // The form is right but February 2024 has 29 days, so the date itself is checked too.
  EXPECT_FALSE(records::ParseTimestamp("2024-02-30T00:00:00Z"));
  EXPECT_FALSE(records::ParseTimestamp("yesterday"));
  // An offset may not carry the instant out of the four-digit years it is written back in.
  EXPECT_EQ(records::FormatRfc3339(*records::ParseTimestamp("9999-12-31T23:59:59.999999Z")),
            "9999-12-31T23:59:59.999999Z");
  // In UTC this would be 00:00:59 on the first day of year 10000, and the next one would fall in
  // year 0.
  EXPECT_FALSE(records::ParseTimestamp("9999-12-31T23:59:59-00:01"));
  EXPECT_FALSE(records::ParseTimestamp("0001-01-01T00:00:00+00:01"));
}

// Process-wide settings a test changes go back as they were, so no other test depends on order.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied, since the pointer from getenv may not survive the setenv below. An
    // unset variable leaves previous_ empty, which is not the same as TZ set to an empty string.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    // The C library may hold on to the zone it read earlier; tzset makes it read TZ again. The
    // destructor needs it for the same reason.
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) setenv("TZ", previous_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The logger lets the level be read back through Enabled(); the time layout and the capture
// sink cannot be read, so they return to their start-up values (empty, none).
class ScopedLogSettings {
 public:
  // Reads the level on construction, so the object must be created before the test changes it.
  ScopedLogSettings() : level_(CurrentLevel()) {}
  ~ScopedLogSettings() {
    logging::SetCaptureSink(nullptr);
    logging::SetTimeLayout("");
    logging::SetMinimumLevel(level_);
  }
  ScopedLogSettings(const ScopedLogSettings&) = delete;
  ScopedLogSettings& operator=(const ScopedLogSettings&) = delete;

 private:
  // Tries the levels upwards from kTrace; the first one enabled is the minimum in force. If even
  // kPanic is off, logging is disabled.
  static logging::Level CurrentLevel() {
    const logging::Logger log;
    for (int l = static_cast<int>(logging::Level::kTrace); l <= static_cast<int>(logging::Level::kPanic); ++l)
      if (log.Enabled(static_cast<logging::Level>(l))) return static_cast<logging::Level>(l);
    return logging::Level::kDisabled;
  }
  logging::Level level_;
};

TEST(Formats, LogTimeLayouts) {
  using namespace std::chrono;
  // Keeps the expected texts the same on machines in other time zones.
  const ScopedTimeZone utc("UTC");
  const auto t = sys_days{2006y / 1 / 2} + hours{15} + minutes{4} + seconds{5} + milliseconds{120};
  struct Case { const char* layout; const char* text; };
  // The layouts are written as Go's reference time, and t is that same time plus 120 ms, so most
  // texts look like their layouts. Zeros in the fraction fix its width (.120) while nines drop
  // trailing zeros (.12). In UTC "Z07:00" becomes "Z" but "-0700" becomes "+0000". An empty layout
  // gives Unix seconds.
  for (const Case& c : {Case{"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05Z"},
                        Case{"2006-01-02 15:04:05", "2006-01-02 15:04:05"},
                        Case{"02 Jan 06 15:04 -0700", "02 Jan 06 15:04 +0000"},
                        Case{"15:04:05.000", "15:04:05.120"}, Case{"15:04:05.999999", "15:04:05.12"},
                        Case{"", "1136214245"}}) {
    EXPECT_EQ(logging::FormatTime(t, c.layout), c.text) << c.layout;
  }
}

TEST(Logger, OneJsonObjectPerLineWithFieldsBetweenLevelAndTime) {
  std::vector<std::string> lines;
  const ScopedLogSettings restore;  // also drops the sink before `lines` goes
  logging::SetCaptureSink([&](std::string_view l) { lines.emplace_back(l); });
  logging::SetTimeLayout("");
  logging::SetMinimumLevel(logging::Level::kInfo);
  logging::Logger log;
  // Below the minimum of kInfo, so it must not reach the sink. The Panic line further down is held
  // back by kDisabled, which leaves just the warning.
  log.Debug().Msg("hidden");
  log.Warn().Str("error", "boom").Int("n", 2).Msg("careful");
  logging::SetMinimumLevel(logging::Level::kDisabled);
  log.Panic().Msg("silenced");
  logging::SetCaptureSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  auto obj = boost::json::parse(lines[0]).as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object keeps the order in which its keys were parsed, so this walk shows the
  // order in the written line.
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "error", "n", "time", "message"}));
  EXPECT_EQ(obj.at("level"), "warn");
  // The empty layout set above makes the time a number and not a string.
  EXPECT_TRUE(obj.at("time").is_int64());
}

}  // namespace

namespace {

TEST(Bodies, MultipartWithSeveralFilesUnderOneField) {
  using namespace std::string_literals;
  // The s suffix makes the joined literal a std::string with its full length. As a plain C string
  // it would end at the zero byte inside the first file.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n\x00\x01\r\n"s
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b c.txt\"\r\n\r\ntext\r\n"
      "--XyZ--\r\n"s;
  const std::string with_nul = body;
  const http::Form form = http::ParseMultipart(with_nul, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(form.Value("title"), "Hello");
  const auto files = form.Files("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->filename, "a.png");
  EXPECT_EQ(files[0]->content_type, "image/png");
  EXPECT_EQ(files[1]->filename, "b c.txt");
  // The line break before a delimiter belongs to the delimiter, so the content ends at the byte
  // 0x01, while the line break within the content is kept.
  EXPECT_EQ(files[0]->Read(), "\x89PNG\r\n\x00\x01"s);
  EXPECT_EQ(files[1]->Read(), "text");
  EXPECT_THROW(http::ParseMultipart("garbage", "multipart/form-data; boundary=XyZ"), http::HttpError);
  // The body is fine here, but without a boundary parameter there is nothing to split it by.
  EXPECT_THROW(http::ParseMultipart(body, "multipart/form-data"), http::HttpError);
  // A plus sign becomes a space, %21 is decoded to "!", and a key without "=" gets an empty value.
  EXPECT_EQ(http::ParseUrlEncoded("a=1&b=x+y%21&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
}

// Fed in pieces of any size, with the spool written at any point between them, the form is the
// one the whole body gives, and a malformed body is refused with the same error wherever the
// pieces fall.
TEST(Bodies, MultipartReadInPiecesIsTheSameAsWhole) {
  using namespace std::string_literals;
  const std::string type = "multipart/form-data; boundary=XyZ";
  // Built from near misses: a preamble ending in "--X", a full "--XyZ" inside a line of the value,
  // a file whose last line is "--Xy", an empty file and an epilogue. A reader that takes a partial
  // match for a delimiter, or forgets one cut in two between pieces, loses or adds bytes here.
  const std::string body =
      "preamble --X\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHel\r\nlo --XyZ\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\x00\x01\r\n-\r\n--Xy\r\n"s
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"empty.txt\"\r\n\r\n\r\n"
      "--XyZ--\r\nepilogue"s;
  const auto read = [&](const std::string& text, size_t piece) {
    http::IncomingBody incoming(type);
    // substr shortens the last piece by itself when fewer bytes remain.
    for (size_t at = 0; at < text.size(); at += piece) {
      incoming.Feed(std::string_view(text).substr(at, piece));
      // The low threshold makes Flush run again and again amid the body, at places that shift with
      // the piece size.
      if (incoming.Waiting() >= 3) incoming.Flush();
    }
    incoming.Finish();
    return incoming.TakeForm();
  };
  // The reference for the loop below. Its own content is checked against literals first, since
  // otherwise two equally wrong results would pass as equal.
  const http::Form whole = http::ParseMultipart(body, type);
  ASSERT_EQ(whole.values.size(), 1u);
  EXPECT_EQ(whole.values[0].second, "Hel\r\nlo --XyZ");
  ASSERT_EQ(whole.files.size(), 2u);
  EXPECT_EQ(whole.files[0].Read(), "\x89PNG\r\n\x00\x01\r\n-\r\n--Xy"s);
  EXPECT_EQ(whole.files[1].size, 0u);
  // Size 1 cuts each delimiter and header at every possible place; 4096 is more than the body
  // holds, so it arrives in one piece.
  for (const size_t piece : {1, 2, 3, 5, 7, 13, 64, 4096}) {
    const http::Form form = read(body, piece);
    EXPECT_EQ(form.values, whole.values) << piece;
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(form.files.size(), whole.files.size()) << piece;
    for (size_t i = 0; i < form.files.size(); ++i) {
      EXPECT_EQ(form.files[i].field, whole.files[i].field) << piece;
      EXPECT_EQ(form.files[i].filename, whole.files[i].filename) << piece;
      EXPECT_EQ(form.files[i].content_type, whole.files[i].content_type) << piece;
      EXPECT_EQ(form.files[i].Read(), whole.files[i].Read()) << piece;
      // The digest taken as the bytes passed is the digest of the bytes.
      if (form.files[i].size > 0) {
        // The empty file is left out of this comparison; its content is still compared above.
        EXPECT_EQ(form.files[i].sha256, base::Sha256::Hex(form.files[i].Read())) << piece;
      }
    }
  }

  // The error tells how far the reader got. After a boundary only a line break or the closing "--"
  // may follow, so "--XyZ-" is a malformed boundary. Headers that never reach their blank line
  // make a malformed part, and content without a closing delimiter ends in EOF.
  const struct {
    std::string body;
    std::string error;
  } malformed[] = {
      {"no delimiter at all", "multipart: NextPart: EOF"},
      {"--XyZ", "multipart: malformed boundary"},
      {"--XyZ-", "multipart: malformed boundary"},
      {"--XyZ??", "multipart: malformed boundary"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", "multipart: malformed part"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without an end", "multipart: NextPart: EOF"},
      {"--XyZ\r\n\r\nvalue\r\n--XyZ--", "multipart: malformed part"},  // a part without a head
  };
  for (const auto& m : malformed) {
    // One byte at a time, then all at once: both ways must end in the same status and text.
    for (const size_t piece : {size_t{1}, m.body.size()}) {
      try {
        read(m.body, piece);
        // Reached only when read returned without throwing.
        ADD_FAILURE() << "accepted: " << m.body;
      } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status(), 400) << m.body;
        EXPECT_STREQ(e.what(), m.error.c_str()) << m.body << " in pieces of " << piece;
      }
    }
  }
}

}  // namespace
