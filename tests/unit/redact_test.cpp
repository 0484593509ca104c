// What the audit trail removes from requests and replies before it keeps them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/middleware/redact.h"

namespace {

namespace json = boost::json;
using middleware::Redactor;

// Case, hyphens and underscores do not matter, so "codeRequest" given to the constructor also
// covers "code_request". Names are not matched by mere containment: "footprint" contains "otp" and
// "postalCode" ends in "Code", yet both stay readable.
TEST(Redact, SecretNamesInAnySpellingAndTheRecordsOwn) {
  const Redactor redact({"codeRequest", "pinNumber"});
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"password", true},       {"confirm_password", true}, {"newPassword", true},   {"PASSWORD", true},
      {"refresh_token", true},  {"accessToken", true},      {"X-Csrf-Token", true},  {"client-secret", true},
      {"Authorization", true},  {"Proxy-Authorization", true}, {"Cookie", true},     {"Set-Cookie", true},
      {"code", true},           {"Code", true},             {"otp", true},           {"otpCode", true},
      {"code_request", true},   {"PinNumber", true},        {"X-Api-Key", true},
      {"postalCode", false},    {"username", false},        {"email", false},        {"Content-Type", false},
      {"footprint", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redact.IsSecret(c.name), c.secret) << c.name;
}

TEST(Redact, ScrubsAtEveryDepthAndKeepsTheRest) {
  const Redactor redact;
  // Scrub changes the value in place. An object under a secret name is replaced whole, a null
  // stays null, and "password" as a list element is a value, not a name, so it is kept.
  json::value v = json::parse(R"({"username":"ann","password":"p1","profile":{"Token":{"a":1},"age":3},
      "list":[{"otp":"123"},{"code":null},"password"]})");
  redact.Scrub(v);
  EXPECT_EQ(json::serialize(v),
            R"({"username":"ann","password":"[REDACTED]","profile":{"Token":"[REDACTED]","age":3},)"
            R"("list":[{"otp":"[REDACTED]"},{"code":null},"password"]})");
}

TEST(Redact, TargetsHeadersAndReplies) {
  const Redactor redact({}, 64);
  // The name is compared after percent-decoding, so "refresh%5Ftoken" counts as "refresh_token",
  // while the output keeps the spelling that was sent. A parameter without '=' passes through.
  EXPECT_EQ(Redactor().Target("/users/verify?code=12345&email=a%40b.c&refresh%5Ftoken=xyz&flag"),
            "/users/verify?code=[REDACTED]&email=a%40b.c&refresh%5Ftoken=[REDACTED]&flag");
  EXPECT_EQ(redact.Target("/ping"), "/ping");
  // The target is 71 bytes long; the first 64, the slash and 63 letters, are kept and the full
  // length is noted.
  EXPECT_EQ(redact.Target("/" + std::string(70, 'a')), "/" + std::string(63, 'a') + "[71 bytes in all]");
  // Secret headers are left out altogether instead of masked, and repeated ones are joined with a
  // comma.
  EXPECT_EQ(redact.Headers({{"Host", "x"}, {"authorization", "Bearer t"}, {"Cookie", "s=1"}, {"Accept", "a"},
                            {"Accept", "b"}}),
            R"({"Host":"x","Accept":"a, b"})");

  EXPECT_EQ(redact.ResponseBody("application/json; charset=utf-8", R"({"data":{"access_token":"t"}})"),
            R"({"data":{"access_token":"[REDACTED]"}})");
  // The envelope's code is the status; a code elsewhere is not.
  EXPECT_EQ(Redactor().ResponseBody("application/json", R"({"success":true,"code":200,"data":{"code":"9"},"token":"t"})"),
            R"({"success":true,"code":200,"data":{"code":"[REDACTED]"},"token":"[REDACTED]"})");
  // Without the rest of the envelope a top-level code may be a one-time code, so it is masked even
  // as a number.
  EXPECT_EQ(redact.ResponseBody("application/json", R"({"code":123456})"), R"({"code":"[REDACTED]"})");
  EXPECT_EQ(redact.ResponseBody("text/plain", "Pong"), "Pong");
  EXPECT_EQ(redact.ResponseBody("image/png", "\x89PNG"), "[4 bytes of image/png]");
  // One byte over the limit of 64: the body gives way to a note of its size, as a cut JSON text
  // could not be scrubbed.
  EXPECT_EQ(redact.ResponseBody("application/json", std::string(65, ' ')), "[65 bytes of application/json]");
  EXPECT_EQ(redact.ResponseBody("application/json", "{not json"), "[unreadable: 9 bytes of application/json]");
  EXPECT_EQ(redact.ResponseBody("text/plain", ""), "");
}

TEST(Redact, KeepsOnlyUtf8WithoutNul) {
  EXPECT_EQ(middleware::ValidUtf8("plain é ✓ 👋"), "plain é ✓ 👋");
  // The explicit length carries the text past the NUL, and the expected literal is split because
  // "b" would otherwise be read as part of the hexadecimal escape.
  EXPECT_EQ(middleware::ValidUtf8(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
  // Each bad byte gets its own replacement character: three before the "x", and two for the
  // sequence cut short after it.
  EXPECT_EQ(middleware::ValidUtf8("\xFF\xC0\xAF" "x\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(middleware::ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
