// The v4.local sign-in token against the published PASETO v4 test vectors, and the small
// token helpers of the sign-in flows.
#include "platform/base/base64url.h"
#include "modules/users/paseto.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "modules/users/tokens.h"
#include "platform/api/response.h"

namespace {

namespace json = boost::json;
namespace paseto = users::paseto;

// The file is read and parsed anew on each call, and the array is returned by value, so callers
// can loop over the result directly. A missing file leaves the text empty; the parser then throws
// and the test fails instead of passing over no vectors.
json::array Vectors() {
  std::ifstream in(std::string(SOURCE_ROOT) + "/tests/data/paseto/v4.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).at("tests").as_array();
}

// A key that is absent or holds something other than a string, such as null, reads as the empty
// string, so a vector without a payload or key needs no special case in the loops.
std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// A nonce that does not parse is reported with EXPECT_TRUE, since the ASSERT macros need a
// function returning void. The zeroed nonce returned then makes the caller's token comparison fail
// as well.
paseto::Nonce NonceOf(const std::string& hex) {
  const auto bytes = paseto::ParseHexKey(hex);  // 32 bytes in hexadecimal, like a key
  EXPECT_TRUE(bytes.has_value()) << hex;
  paseto::Nonce n{};
  if (bytes) std::copy(bytes->begin(), bytes->end(), n.begin());
  return n;
}

TEST(PasetoTest, LocalVectorsDecryptAndEncryptionReproducesThem) {
  int checked = 0;
  for (const json::value& v : Vectors()) {
    const json::object& t = v.as_object();
    const std::string name = Str(t, "name");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the name begins with the prefix.
    if (name.rfind("4-E-", 0) != 0) continue;
    SCOPED_TRACE(name);
    const auto key = paseto::ParseHexKey(Str(t, "key"));
    ASSERT_TRUE(key.has_value());
    const std::string token = Str(t, "token"), payload = Str(t, "payload"),
                      footer = Str(t, "footer"), implicit = Str(t, "implicit-assertion");
    EXPECT_EQ(paseto::Decrypt(*key, token, footer, implicit), payload);
    // Passing the vector's own nonce makes encryption repeatable, so the whole token can be
    // compared character by character.
    EXPECT_EQ(paseto::Encrypt(*key, payload, footer, implicit, NonceOf(Str(t, "nonce"))), token);
    ++checked;
  }
  // Guards against a loop that skipped everything, for instance after the names in the data file
  // changed.
  EXPECT_EQ(checked, 9);
}

TEST(PasetoTest, FailureVectorsAreRefused) {
  int checked = 0;
  for (const json::value& v : Vectors()) {
    const json::object& t = v.as_object();
    const std::string name = Str(t, "name");
    if (name.rfind("4-F-", 0) != 0) continue;
    SCOPED_TRACE(name);
    // 4-F-1 carries a key pair of the public purpose; its 32-byte seed stands in as the key.
    auto key = paseto::ParseHexKey(Str(t, "key"));
    if (!key) key = paseto::ParseHexKey(Str(t, "secret-key-seed"));
    ASSERT_TRUE(key.has_value());
    // Another exception type fails the test too: callers can count on PasetoError for each of
    // these refusals.
    EXPECT_THROW(
        paseto::Decrypt(*key, Str(t, "token"), Str(t, "footer"), Str(t, "implicit-assertion")),
        paseto::PasetoError);
    ++checked;
  }
  EXPECT_EQ(checked, 5);
}

TEST(PasetoTest, OwnTokensRoundTripAndRefuseEveryChange) {
  const auto key =
      paseto::ParseHexKey("707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");
  ASSERT_TRUE(key.has_value());
  const std::string payload = R"({"sub":"abc","exp":"2099-01-01T00:00:00Z"})";
  const std::string token = paseto::Encrypt(*key, payload);
  EXPECT_EQ(token.rfind("v4.local.", 0), 0u);
  // Equal payloads under one key must not give equal tokens, so the overload of arguments without
  // a nonce may not fall back on a fixed one.
  EXPECT_NE(paseto::Encrypt(*key, payload), token);  // a fresh nonce each time
  EXPECT_EQ(paseto::Decrypt(*key, token), payload);

  auto other_key = *key;
  // Flips a single bit of the key, the smallest difference a key can have.
  other_key[0] ^= 1;
  std::string altered = token;
  // Index 20 lies past the nine characters of "v4.local.", at body offset 11, which carries bits
  // 66 to 71 and so falls in the ninth byte of the nonce. Choosing between 'A' and 'B' guarantees
  // that the character really changes.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  // The same bytes spelled with a byte outside the alphabet where the token has '_' (a nonce of
  // 0xff bytes starts the body with "____").
  paseto::Nonce ones;
  // Every group of six one-bits is 63, which base64url writes as '_', so the character replaced
  // below is known in advance.
  ones.fill(0xff);
  std::string respelled = paseto::Encrypt(*key, payload, {}, {}, ones);
  // Shows that the token is good before it is respelled, so the refusal below can come only from
  // the replaced byte. It also shows that leaving out the footer and assertion equals passing
  // empty ones.
  ASSERT_EQ(paseto::Decrypt(*key, respelled), payload);
  // Index 9 is the first character of the body, right after the prefix.
  respelled[9] = '\xff';
  // Most entries are derived from a token that decrypts, so each tests one deviation. Dropping the
  // first nine characters removes "v4.local." and leaves the body to be joined to another header.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"one character altered", altered},
      {"a byte outside the alphabet", respelled},
      {"cut short", token.substr(0, token.size() - 1)},
      {"a footer added", token + "." + base::Base64UrlEncode("kid")},
      {"an empty footer", token + "."},
      {"padding", token + "=="},
      {"other version", "v3.local." + token.substr(9)},
      {"public purpose", "v4.public." + token.substr(9)},
      {"too short", "v4.local.AAAA"},
      {"empty", ""},
  };
  for (const auto& [what, bad] : refused)
    EXPECT_THROW(paseto::Decrypt(*key, bad), paseto::PasetoError) << what;
  EXPECT_THROW(paseto::Decrypt(other_key, token), paseto::PasetoError);
}

// Upper-case digits are accepted. The refused texts are an odd length, one byte too many (66
// digits are 33 bytes), the right length with two characters that are no digits, and nothing at
// all.
TEST(PasetoTest, KeysAreExactlySixtyFourHexDigits) {
  EXPECT_TRUE(paseto::ParseHexKey(std::string(64, 'A')).has_value());
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(66, 'a'), std::string(62, 'a') + "zz", std::string()})
    EXPECT_FALSE(paseto::ParseHexKey(bad).has_value()) << bad;
}

TEST(TokensTest, NumericCodesAreDigitsOfTheAskedLengthAndVary) {
  std::set<std::string> seen;
  std::array<int, 10> digits{};
  for (int i = 0; i < 200; ++i) {
    const std::string code = users::GenerateNumericCode(8);
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      // Must stop the test at once, because the next line uses the character as an index into an
      // array of ten.
      ASSERT_TRUE(c >= '0' && c <= '9') << code;
      ++digits[static_cast<size_t>(c - '0')];
    }
    seen.insert(code);
  }
  // Leaves room for four repeats among the 200 codes, although with 100 million possible codes
  // even one is unlikely.
  EXPECT_GT(seen.size(), 195u);
  // The bound is half the expected count. The standard deviation is 12 (the root of 1600 × 0.1 ×
  // 0.9), so a fair generator stays far above 80.
  for (int count : digits) EXPECT_GT(count, 80);  // 1600 digits, 160 expected of each
  EXPECT_EQ(users::GenerateNumericCode(6).size(), 6u);
}

TEST(TokensTest, ParseJwtTokenReadsClaimsWithoutCheckingTheSignature) {
  const std::string payload = base::Base64UrlEncode(R"({"sub":"abc","exp":1700000000.5})");
  // The third part, "sig", is no signature of this content, yet the claims come back: whoever
  // calls this must not take them as proven.
  const json::object claims = users::ParseJWTToken("eyJhbGciOiJSUzI1NiJ9." + payload + ".sig");
  EXPECT_EQ(claims.at("sub"), "abc");
  EXPECT_DOUBLE_EQ(claims.at("exp").to_number<double>(), 1700000000.5);

  // Gives the text of the error, or a marker when nothing was thrown, so that each case below is a
  // plain string comparison.
  auto message = [](const std::string& token) {
    try {
      users::ParseJWTToken(token);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message("a.b"), "Invalid JWT token");
  EXPECT_EQ(message("a.b.c.d"), "Invalid JWT token");
  EXPECT_EQ(message(""), "Invalid JWT token");
  // "e30" alone would decode to "{}"; the padding character at index 3 is what is refused.
  EXPECT_EQ(message("a.e30=.c"), "Failed to decode payload: illegal base64 data at input byte 3");
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(message("a." + base::Base64UrlEncode("not json") + ".c")
                .rfind("Failed to parse payload JSON: ", 0),
            0u);
  // Valid JSON that is not an object is refused like unreadable JSON, as claims need names.
  EXPECT_EQ(message("a." + base::Base64UrlEncode("[1,2]") + ".c")
                .rfind("Failed to parse payload JSON: ", 0),
            0u);
}

TEST(TokensTest, SignInTokensAreReadOnlyWithinTheirValidityAndOtherwiseRefusedWith401) {
  using namespace std::chrono_literals;
  const auto key =
      paseto::ParseHexKey("707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");
  ASSERT_TRUE(key.has_value());
  // Taken once and handed to the reader, so the offsets below are exact however long the test
  // takes.
  const records::Timestamp now = records::Now();
  auto at = [&](std::chrono::seconds offset) {
    return json::value(json::string(records::FormatRfc3339(now + offset)));
  };
  auto token = [&](const json::object& claims) {
    return paseto::Encrypt(*key, json::serialize(claims));
  };
  // Claims as the sign-in makes them, with one changed (null: left out).
  auto claims = [&](const char* name, json::value value) {
    // The defaults are valid for an hour, so a refusal comes only from the one claim the caller
    // changes.
    json::object c{{"sub", "abc"}, {"nbf", at(-10s)}, {"exp", at(3600s)}};
    if (value.is_null())
      c.erase(name);
    else
      c[name] = value;
    return token(c);
  };
  // The refusal's message, or "(accepted)".
  auto read = [&](const std::string& t, const paseto::Key& k = {}) {
    try {
      // Without a key argument the token is read with the key that sealed it; only the wrong-key
      // case passes another.
      const json::object out = users::ReadParetoToken(k == paseto::Key{} ? *key : k, t, now);
      EXPECT_EQ(out.at("sub"), "abc");
      return std::string("(accepted)");
    } catch (const api::Error& e) {
      // Checked here so that each refusal below is also held to status 401, while the comparisons
      // look at the message.
      EXPECT_EQ(e.code(), 401) << e.what();
      return std::string(e.what());
    }
  };

  // Sets the subject to the value it already has, which makes this the unchanged token.
  EXPECT_EQ(read(claims("sub", "abc")), "(accepted)");
  EXPECT_EQ(read(claims("nbf", at(30s))), "(accepted)");  // a clock a little ahead
  EXPECT_EQ(read(claims("nbf", nullptr)), "(accepted)");  // the claim is optional
  EXPECT_EQ(read(claims("nbf", at(3600s))), "this token is not valid yet");
  // One second past the leeway is refused, which fixes the edge that the 30-second case stays
  // inside.
  EXPECT_EQ(read(claims("nbf", at(users::kNotBeforeLeeway + 1s))), "this token is not valid yet");
  // Expiry gets no such leeway: one second late is too late.
  EXPECT_EQ(read(claims("exp", at(-1s))), "this token has expired");
  // Unlike nbf, exp must be present, so no token is valid forever.
  EXPECT_EQ(read(claims("exp", nullptr)),
            "the sign-in token is not valid: it has no expiration time");
  EXPECT_EQ(read(claims("exp", "tomorrow")),
            "the sign-in token is not valid: its exp claim is not a time");
  // A count of seconds, usual in a JWT, is not taken here: times are RFC 3339 strings.
  EXPECT_EQ(read(claims("nbf", 1700000000)),
            "the sign-in token is not valid: its nbf claim is not a time");

  const std::string good = claims("sub", "abc");
  std::string altered = good;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  auto other_key = *key;
  other_key[0] ^= 1;
  // The last two decrypt correctly, but their content is not a JSON object. They share the prefix
  // with the tokens that fail to decrypt.
  for (const std::string& refused :
       {read(altered), read(good, other_key), read("v4.local.AAAA"), read(""),
        read(paseto::Encrypt(*key, "not json")), read(paseto::Encrypt(*key, "[1]"))}) {
    EXPECT_EQ(refused.rfind("the sign-in token is not valid: ", 0), 0u) << refused;
  }
}

}  // namespace

namespace {

// One base64url for every token: round trips, the first bad byte named, and one spelling per
// byte string when asked.
TEST(Base64Url, RoundTripsNamesTheBadByteAndKeepsOneSpellingWhenAsked) {
  using namespace std::string_literals;
  // Lengths 0 to 4 cover each remainder after division by three, and the s suffix keeps the zero
  // byte that a plain C string would end at.
  for (const std::string& bytes : {""s, "A"s, "AB"s, "ABC"s, "ABCD"s, "\xff\xfe\x00\x01"s}) {
    const std::string text = base::Base64UrlEncode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base::Base64UrlDecode(text, nullptr, true), bytes) << text;
  }
  // The bits 11111011 11111111 split into 62, 63 and, with two zero bits added, 60: '-', '_' and
  // '8'. The first two are where this alphabet differs from ordinary base64.
  EXPECT_EQ(base::Base64UrlEncode("\xfb\xff"), "-_8");
  const struct {
    const char* text;
    // Offset in bytes of the first offending character. "abcde" is refused at 4 because one
    // leftover character holds six bits, too few for a byte.
    size_t bad_byte;
  } refused[] = {{"ab+c", 2}, {"ab/c", 2}, {"abc=", 3}, {"abcde", 4}, {"é", 0}};
  for (const auto& r : refused) {
    // A value no case expects, so a decoder that fails without setting the offset is noticed.
    size_t bad = 99;
    EXPECT_FALSE(base::Base64UrlDecode(r.text, &bad)) << r.text;
    EXPECT_EQ(bad, r.bad_byte) << r.text;
  }
  // 'Q' is 010000 and 'R' is 010001: the first eight bits are 'A' and 0001 is left over. "QQ"
  // leaves 0000, which makes it the one canonical spelling.
  EXPECT_EQ(base::Base64UrlDecode("QR"), "A");  // the unused bits are ignored
  EXPECT_FALSE(base::Base64UrlDecode("QR", nullptr, /*canonical=*/true));
  EXPECT_EQ(base::Base64UrlDecode("QQ", nullptr, /*canonical=*/true), "A");
}

}  // namespace
