// Users under attack, end to end: text holding a NUL byte, guessed and bulk-requested codes, and
// sign-in tokens used outside their validity or altered.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "modules/users/paseto.h"
#include "platform/db/database.h"
#include "platform/records/timestamp.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::HttpReply;
using namespace std::chrono_literals;

constexpr uint16_t kMailApiPort = 1080;  // maildev's REST API
// The one-time code test and the reset code test both compare replies with this text exactly, so
// the two endpoints have to word the refusal alike.
constexpr std::string_view kTooManyWrong = "Too many wrong codes: request a new one";
// Expected when codes for one e-mail address, or reset codes for one user, run out. The limit per
// client address has a different message, checked in the last test.
constexpr std::string_view kTooManyIssued =
    "Too many codes requested for this address: wait a few minutes and ask again";

// Appends twelve random hex digits. The generator is static and seeded once, so successive calls
// continue one sequence. The digits are lower case, which the limit test relies on when it
// compares lower(email) with the result. Tests that share a database depend on these names not
// colliding.
std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 0; i < 12; ++i) out += kHex[rng() % 16];
  return out;
}

// Gives a string's characters without JSON quotes, which serialize would add and so break
// comparisons with plain text. Another kind of value comes back as its JSON text, so the number 7
// becomes "7".
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

std::string Message(const HttpReply& r) { return S(r.Json().at("messages").at(0)); }

// Encodes byte by byte, so '@' (0x40) becomes "%40" and a NUL becomes "%00" instead of ending the
// text. The loop variable is unsigned because isalnum needs a non-negative value and both table
// indexes must stay within 0 to 15.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The `index`-th mail to `address` (in arrival order), waiting briefly for it.
std::string MailHtml(const std::string& address, size_t index) {
  // Fifty tries with 100 ms pauses give a mail about five seconds to arrive, plus the time of the
  // requests. After that the empty result makes CodeIn return "(no code)".
  for (int i = 0; i < 50; ++i) {
    auto r = support::Request(kMailApiPort, "GET", "/api/email?to.address=" + address);
    // The index counts from zero, so mail 2 can be read once the mailbox holds at least three.
    if (r.status == 200 && r.Json().as_array().size() > index)
      return std::string(r.Json().as_array().at(index).at("html").as_string());
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// The code of a one-time code mail (in bold) or of a reset link ("code=...").
std::string CodeIn(const std::string& address, size_t index) {
  // The bold form is tried first, then the link. The fallback text holds no digits, so the
  // callers' digit patterns reject it and print it in the failure.
  const std::string html = MailHtml(address, index);
  std::smatch m;
  if (std::regex_search(html, m, std::regex("<b>([0-9]+)</b>"))) return m[1].str();
  if (std::regex_search(html, m, std::regex("code=([0-9]+)"))) return m[1].str();
  return "(no code)";
}

// A code of the same length that differs from `code`.
std::string Wrong(std::string code) {
  // Changes the first digit alone: "4821" becomes "0821" and "0821" becomes "1821". The guess
  // therefore keeps a valid form and fails for its value, not its length. Callers check the code's
  // format beforehand.
  code[0] = code[0] == '0' ? '1' : '0';
  return code;
}

// Fixture whose tests share one running app and one database, reset once for the suite. Rows from
// earlier tests remain, so a test makes its own accounts and addresses and counts just the rows
// that belong to them.
class UsersSecurityTest : public ::testing::Test {
 protected:
  // Create fills this by position, so the order of the fields matters. The first three come from
  // the request that was sent, keycloak_id from the reply.
  struct Account {
    std::string username, email, password, keycloak_id;
  };

  // The configuration comes first because the reset, the app and the SQL helper take it. The
  // database is reset before the app starts on it.
  static void SetUpTestSuite() {
    cfg_ = new config::Config(support::TestConfig());
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
    support::Sql(*cfg_,
                 "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES "
                 "('Branch', 'branch', 2, true)");
  }
  // Releases in reverse order of creation, so the configuration outlives the app built from it.
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }

  // The username and the e-mail address share one random part, so both are new on each call and a
  // test can derive one from the other. The password gets a random part of its own.
  static json::object NewUserBody(const std::string& prefix = "user") {
    const std::string username = Unique(prefix);
    return {{"username", username},
            {"email", username + "@example.com"},
            {"fullname", "Budi Santoso"},
            {"userLevelId", 1},
            {"userRoleId", 3},
            {"password", "Pw-" + Unique("")}};
  }
  // The default argument is evaluated at each call, so two plain Create() calls give two different
  // users. The check is EXPECT because ASSERT cannot be used in a function that returns a value; a
  // refused creation is recorded as a failure and yields an empty Account.
  static Account Create(const json::object& body = NewUserBody()) {
    auto r = app_->Post("/users", body);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return {S(body.at("username")), S(body.at("email")), S(body.at("password")),
            S(r.Json().at("data").at("keycloak_id"))};
  }
  // One number read from the test database.
  static int64_t Number(const std::string& query, const std::string& value) {
    // The value is bound as $1, not pasted into the query. A result without exactly one row gives
    // -1, which a count cannot be, so it does not pass for an expected 0.
    const db::Result r = app_->App().Database().Exec(query, db::MakeParams(value));
    return r.Rows() == 1 ? std::strtoll(r.Get(0, 0), nullptr, 10) : -1;
  }
  // Sends the body bytes as given under the chosen content type, so a test can write the form or
  // XML encoding itself where app_->Post would send JSON.
  static HttpReply Send(const std::string& path, const std::string& body, const std::string& type) {
    return support::Request(app_->Port(), "POST", path, body, {{"Content-Type", type}});
  }
  // A password grant straight at the identity stand-in.
  static int SignInStatus(const std::string& username, const std::string& password) {
    const std::string& endpoint = cfg_->keycloak.endpoint;
    const auto port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    const std::string body =
        "grant_type=password&scope=openid&client_id=" + PercentEncode(cfg_->keycloak.client_id) +
        "&client_secret=" + PercentEncode(cfg_->keycloak.client_secret) +
        "&username=" + PercentEncode(username) + "&password=" + PercentEncode(password);
    return support::Request(port, "POST",
                            "/realms/" + cfg_->keycloak.realm + "/protocol/openid-connect/token",
                            body, {{"Content-Type", "application/x-www-form-urlencoded"}})
        .status;
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
};
config::Config* UsersSecurityTest::cfg_ = nullptr;
support::TestApp* UsersSecurityTest::app_ = nullptr;

TEST_F(UsersSecurityTest, TextWithANulCharacterIsRefusedAndStoresNothing) {
  const Account owner = Create(NewUserBody("admin"));
  // The explicit length 2 keeps both the NUL and the 'x'. Without it the std::string constructor
  // would stop at the NUL and add nothing, leaving the owner's own name.
  const std::string forged = owner.username + std::string("\0x", 2);

  // The takeover chain: an account whose name a C string would cut to the owner's, then the
  // e-mail set-up under that name.
  json::object body = NewUserBody();
  body["username"] = forged;
  auto r = app_->Post("/users", body);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json().at("success"), false);
  EXPECT_EQ(Message(r), "field username contains a NUL character");
  // The pattern also matches the owner, so a count of 1 means that neither the full forged name
  // nor its shortened form was added.
  EXPECT_EQ(Number("SELECT count(*) FROM users WHERE username LIKE $1", owner.username + "%"), 1);
  EXPECT_EQ(SignInStatus(forged, S(body.at("password"))), 401);  // no account in the realm
  r = app_->Post("/users/setup-email", {{"username", forged},
                                        {"password", body.at("password")},
                                        {"oldEmail", owner.email},
                                        {"newEmail", "thief@example.com"}});
  EXPECT_EQ(r.status, 400) << r.body;
  // The owner's row still has its old address, so the set-up under the forged name did not replace
  // it.
  EXPECT_EQ(Number("SELECT count(*) FROM users WHERE email = $1", owner.email), 1);

  // Every way a text reaches a record; the name would have been stored cut short.
  const std::string email = Unique("nul") + "@example.com";
  const std::string xml_start = "<UserOtpRequest><email>" + email + "</email><name>Budi";
  // The five requests are sent while this array is being initialised, before the loop checks them.
  // They use the same e-mail address, so the single count after the loop covers them together. The
  // length 6 in "Budi\0x" is four letters, the NUL and the 'x'.
  const struct {
    const char* what;
    HttpReply reply;
  } cases[] = {
      {"JSON field",
       app_->Post("/users/otp-request", {{"email", email}, {"name", std::string("Budi\0x", 6)}})},
      {"url-encoded field",
       Send("/users/otp-request", "email=" + PercentEncode(email) + "&name=Budi%00x",
            "application/x-www-form-urlencoded")},
      {"multipart field",
       support::MultipartRequest(app_->Port(), "POST", "/users/otp-request",
                                 {{"email", "", email}, {"name", "", std::string("Budi\0x", 6)}})},
      {"XML character reference",
       Send("/users/otp-request", xml_start + "&#x00;x</name></UserOtpRequest>",
            "application/xml")},
      {"XML byte",
       Send("/users/otp-request", xml_start + std::string("\0x", 2) + "</name></UserOtpRequest>",
            "application/xml")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 400) << c.what << ": " << c.reply.body;
    EXPECT_NE(c.reply.body.find("contains a NUL character"), std::string::npos) << c.what;
  }
  EXPECT_EQ(Number("SELECT count(*) FROM one_time_passwords WHERE email = $1", email), 0);

  // Path and query values do not reach the owner's row through a shortened name.
  r = app_->Get("/users/username/" + owner.username + "%00x");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Message(r), "path value username contains a NUL character");
  r = app_->Get("/users?username=" + owner.username + "%00x");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Message(r), "query value username contains a NUL character");

  // Below every decoder, the database layer refuses such a parameter whole, quoting no value.
  try {
    // The eleven bytes are six for "secret", the NUL and four for "tail". "secret" stands before
    // the NUL, so it would show up even in a message that printed the value as a C string.
    app_->App().Database().Exec("SELECT $1::text", db::MakeParams(std::string("secret\0tail", 11)));
    ADD_FAILURE() << "a parameter with a NUL byte reached the database";
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
  }
}

TEST_F(UsersSecurityTest, FiveWrongCodesRetireTheOutstandingOnesInEveryProcess) {
  const std::string email = Unique("otp") + "@example.com";
  ASSERT_EQ(app_->Post("/users/otp-request", {{"email", email}}).status, 200);
  const std::string code = CodeIn(email, 0);
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

  // A second process on the same database: the count is kept in the rows.
  support::TestApp other(*cfg_, {});
  auto validate = [&](uint16_t port, const std::string& c) {
    return support::JsonRequest(port, "POST", "/users/otp-validation",
                                json::object{{"email", email}, {"otpCode", c}});
  };
  // Guesses 0 and 2 go to the first app, 1 and 3 to the second. With the fifth below, neither app
  // has seen five by itself, so the limit is reached just if they share the count.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Message(validate(i % 2 ? other.Port() : app_->Port(), Wrong(code))),
              "OTP is not valid");
  auto r = validate(other.Port(), Wrong(code));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), kTooManyWrong);
  EXPECT_EQ(Message(validate(app_->Port(), code)), "OTP is not valid");  // the right one too
  EXPECT_EQ(Number("SELECT count(*) FROM one_time_passwords WHERE email = $1 AND is_active", email),
            0);

  // Fresh codes work; the one that worked keeps working until it expires, the others retire.
  ASSERT_EQ(app_->Post("/users/otp-request", {{"email", email}}).status, 200);
  ASSERT_EQ(app_->Post("/users/otp-request", {{"email", email}}).status, 200);
  // Mail 0 held the retired code, so the two new requests arrive as mails 1 and 2.
  const std::string first = CodeIn(email, 1), second = CodeIn(email, 2);
  for (int i = 0; i < 2; ++i) {
    r = validate(app_->Port(), second);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Message(r), "OTP is valid");
  }
  // Codes are random and two may coincide. The older one would then be accepted as the newer, so
  // the check is skipped in that case.
  if (first != second) {
    EXPECT_EQ(Message(validate(app_->Port(), first)), "OTP is not valid");
  }
}

TEST_F(UsersSecurityTest, ResetCodesExpireAfterAnHourAndYieldToGuessingAndToUse) {
  const Account a = Create(NewUserBody("reset"));
  auto forgot = [&] {
    auto r = app_->Post("/users/forgot-password", {{"username", a.username}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // The user is named by keycloak_id, not by username, and the password is sent twice because the
  // endpoint takes a confirmation.
  auto reset = [&](const std::string& code, const std::string& password) {
    return app_->Post("/users/reset-password", {{"userId", a.keycloak_id},
                                                {"codeRequest", code},
                                                {"password", password},
                                                {"confirmPassword", password}});
  };
  auto active = [&] {
    return Number("SELECT count(*) FROM forgot_passwords WHERE keycloak_id = $1 AND is_active",
                  a.keycloak_id);
  };

  forgot();
  const std::string guessed = CodeIn(a.email, 0);
  ASSERT_TRUE(std::regex_match(guessed, std::regex("[0-9]{8}"))) << guessed;
  // Four wrong guesses get the ordinary refusal and the fifth reports the limit. The correct code
  // then fails as well, which shows that the guesses retired it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Message(reset(Wrong(guessed), "pw-1")), "Invalid Request");
  EXPECT_EQ(Message(reset(Wrong(guessed), "pw-1")), kTooManyWrong);
  EXPECT_EQ(Message(reset(guessed, "pw-1")), "Invalid Request");
  EXPECT_EQ(active(), 0);

  // An hour after it was issued, a code has expired.
  forgot();
  const std::string old = CodeIn(a.email, 1);
  // Backdates the row instead of waiting an hour. The guesses above left no active code, so
  // is_active selects just the one issued last.
  support::Sql(*cfg_,
               "UPDATE forgot_passwords SET created_at = now() - INTERVAL '61 minutes' "
               "WHERE is_active AND keycloak_id = '" +
                   a.keycloak_id + "'");
  auto r = reset(old, "pw-2");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "Reset code has expired: request a new one");

  // A code that works retires every other outstanding one.
  forgot();
  forgot();
  const std::string third = CodeIn(a.email, 2), fourth = CodeIn(a.email, 3);
  r = reset(fourth, "pw-4");
  ASSERT_EQ(r.status, 200) << r.body;
  // Signing in at the identity service shows that the new password took effect there, beyond the
  // app's own reply.
  EXPECT_EQ(SignInStatus(a.username, "pw-4"), 200);
  if (third != fourth) {
    EXPECT_EQ(Message(reset(third, "pw-5")), "Invalid Request");
  }
  // Zero covers the code just used too: a reset code works once, unlike a one-time code, which can
  // be validated again.
  EXPECT_EQ(active(), 0);
}

TEST_F(UsersSecurityTest, CodesForOneAddressAreIssuedAtMostFiveTimesInTenMinutes) {
  const std::string email = Unique("limit") + "@example.com";
  auto request = [&](const std::string& address) {
    return app_->Post("/users/otp-request", {{"email", address}});
  };
  // One mailbox however its letters are written: its variants share the count and the codes.
  std::string shouted = email;
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Three requests use the lower-case address and two the upper-case one. Neither spelling reaches
  // five alone, so the refusals below depend on a shared count.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request(i < 3 ? email : shouted).status, 200) << i;
  for (const std::string& variant : {shouted, "Limit" + email.substr(5)}) {
    auto r = request(variant);
    EXPECT_EQ(r.status, 429) << variant;
    EXPECT_EQ(Message(r), kTooManyIssued);
    // 600 seconds is the full ten-minute window.
    EXPECT_EQ(r.Header("Retry-After"), "600");
  }
  EXPECT_EQ(Number("SELECT count(*) FROM one_time_passwords WHERE lower(email) = $1", email), 5);
  // The first of the five codes is still accepted after four more were issued, and under a
  // different spelling of its address.
  EXPECT_EQ(app_->Post("/users/otp-validation", {{"email", shouted}, {"otpCode", CodeIn(email, 0)}})
                .status,
            200);
  HttpReply r;
  // Eleven minutes puts these rows outside the ten-minute window, so the next request is granted
  // without a real wait.
  support::Sql(*cfg_,
               "UPDATE one_time_passwords SET created_at = now() - INTERVAL '11 minutes' "
               "WHERE email = '" +
                   email + "'");
  EXPECT_EQ(request(email).status, 200);

  // Setting up an address that has had its codes stores neither the address nor a code.
  const Account a = Create();
  const std::string busy = Unique("busy") + "@example.com";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(request(busy).status, 200);
  r = app_->Post("/users/setup-email", {{"username", a.username},
                                        {"password", a.password},
                                        {"oldEmail", a.email},
                                        {"newEmail", busy}});
  EXPECT_EQ(r.status, 429) << r.body;
  // The account still has its old address and is still marked as not updated, so the refusal came
  // before any change to the user was kept.
  EXPECT_EQ(Number("SELECT count(*) FROM users WHERE email = $1 AND NOT is_email_updated", a.email),
            1);
  EXPECT_EQ(Number("SELECT count(*) FROM one_time_passwords WHERE email = $1", busy), 5);

  // Reset codes, per user.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(app_->Post("/users/forgot-password", {{"username", a.username}}).status, 200) << i;
  r = app_->Post("/users/forgot-password", {{"username", a.username}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Message(r), kTooManyIssued);
  EXPECT_EQ(Number("SELECT count(*) FROM forgot_passwords WHERE keycloak_id = $1", a.keycloak_id),
            5);
}

TEST_F(UsersSecurityTest, SignInTokensAreReadOnlyWithinTheirValidity) {
  const Account a = Create();
  auto r = app_->Post("/users/pareto-login", {{"username", a.username}, {"password", a.password}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = S(r.Json().at("data").at("accessToken"));
  const auto key = users::paseto::ParseHexKey(cfg_->app.pareto_key);
  ASSERT_TRUE(key.has_value());
  const json::object claims = json::parse(users::paseto::Decrypt(*key, token)).as_object();
  // Copies the genuine claims, replaces one and encrypts with the app's own key. Such a token
  // decrypts correctly, so its refusal must come from the changed claim.
  auto with = [&](const char* claim, const std::string& value) {
    json::object changed = claims;
    changed[claim] = value;
    return users::paseto::Encrypt(*key, json::serialize(changed));
  };
  std::string altered = token;
  // Picks whichever of two letters differs from the present one, so the token does change while
  // keeping its length. Position 30 lies beyond the nine-character "v4.local." prefix.
  altered[30] = altered[30] == 'x' ? 'y' : 'x';

  const struct {
    const char* what;
    std::string token;
    std::string message;  // empty: any
  } refused[] = {
      {"not valid for another hour", with("nbf", records::FormatRfc3339(records::Now() + 1h)),
       "this token is not valid yet"},
      {"expired", with("exp", "2020-01-01T00:00:00Z"), "this token has expired"},
      {"altered", altered, ""},
      {"not a token", "v4.local.not-a-token", ""},
      {"claims that are no JSON", users::paseto::Encrypt(*key, "not json"), ""},
  };
  for (const auto& c : refused) {
    r = app_->Post("/users/pareto-login", {{"refreshToken", c.token}});
    EXPECT_EQ(r.status, 401) << c.what << ": " << r.body;
    EXPECT_EQ(r.Json().at("success"), false) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message) << c.what;
    }
    // The reply must not repeat the token. The search skips the nine-character prefix and looks
    // for the next twenty characters, or for what there is: "not-a-token" in the short case.
    EXPECT_EQ(r.body.find(c.token.substr(9, 20)), std::string::npos) << c.what;
  }
  // The untouched token still works, so the refusals above are due to the changes made and not to
  // the way tokens are sent.
  r = app_->Post("/users/pareto-login", {{"refreshToken", token}});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace

namespace {

// Password guessing and mail requests are limited per client address and per username, each
// refusal with a Retry-After that says when to ask again.
TEST(AbuseLimits, PasswordGuessesWaitLongerAndCodesPerAddressAreBounded) {
  // Uses its own configuration, database reset and app, because the lowered limits of three would
  // disturb the fixture's tests, which make more requests than that.
  config::Config cfg = support::TestConfig();
  cfg.auth.signin_failures = 3;
  cfg.auth.codes_per_address = 3;
  support::ResetDatabase(cfg);
  support::TestApp app(cfg);
  support::Sql(cfg, "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES ('Branch', 'branch', 2, true)");
  const support::Account a = support::CreateAccount(app, 1, 3, "Budi Santoso");
  const support::Account b = support::CreateAccount(app, 1, 3, "Sari Dewi");
  auto login = [&](const support::Account& who, const std::string& password) {
    return app.Post("/users/login", json::object{{"username", who.username}, {"password", password}});
  };

  // The three failures that use up the allowance are still answered 401. The wait applies from the
  // following attempt.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(a, "wrong-" + std::to_string(i)).status, 401) << i;
  // Past the allowance even the right password waits, and the reply says how long.
  HttpReply r = login(a, a.password);
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(Message(r), "Too many failed sign-ins: wait a moment before trying again");
  // The sign-in paths that take a password share the count.
  r = app.Post("/users/email-validation", json::object{{"username", a.username}, {"password", a.password}});
  EXPECT_EQ(r.status, 429) << r.body;
  // Slightly longer than the announced second, so the wait is over when the right password is
  // tried again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(login(a, a.password).status, 200);
  // The address keeps its failures: one more guess, at another user, doubles its wait.
  EXPECT_EQ(login(b, "wrong").status, 401);
  // The second user has a single failure, below the allowance of three. The refusal therefore
  // comes from the client address, whose fourth failure raises the wait from one second to two
  // despite the successful sign-in in between.
  r = login(b, b.password);
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "2");

  // Codes and links: three per hour from one address, whatever the e-mail address.
  std::vector<std::string> addresses;
  // Four different mailboxes keep the limit of five per mailbox out of play, so the fourth request
  // can be refused just for the client address.
  for (int i = 0; i < 4; ++i) addresses.push_back(Unique("code") + "@example.com");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(app.Post("/users/otp-request", json::object{{"email", addresses[i]}}).status, 200) << i;
  r = app.Post("/users/otp-request", json::object{{"email", addresses[3]}});
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(Message(r), "Too many codes requested from this address: wait and ask again later");
  const int64_t retry = std::strtoll(r.Header("Retry-After").c_str(), nullptr, 10);
  // The hour runs from earlier requests, so the remaining time may be somewhat below 3600. A
  // missing or non-numeric header would parse as 0 and fail here.
  EXPECT_GT(retry, 3000);
  EXPECT_LE(retry, 3600);
  // Reset mails draw on the same allowance as one-time codes: this user has not asked for a reset
  // code in this test, yet is refused.
  EXPECT_EQ(app.Post("/users/forgot-password", json::object{{"username", a.username}}).status, 429);
  const db::Result stored =
      app.App().Database().Exec("SELECT count(*) FROM one_time_passwords WHERE email = $1", db::MakeParams(addresses[3]));
  // The count arrives as text, so it is compared as a C string. Zero shows that the refused
  // request stored no code.
  EXPECT_STREQ(stored.Get(0, 0), "0");
}

}  // namespace
