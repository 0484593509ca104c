// The identity-server client against the identity stand-in (scripts/stack.d/30-identity.sh):
// sign-in, refresh, account administration and local token verification.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <random>
#include <vector>

#include "platform/config/config.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "support/http_client.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;

// A JSON string as text (anything else serialized), for comparisons.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

using identity::IdentityError;
using identity::KeycloakConfig;

// Parses the whole configuration and keeps just its Keycloak section, so endpoint, realm, client
// and administrator in these tests are the configured ones.
config::KeycloakSettings Settings() { return config::ParseConfig("config").keycloak; }

// A name no other run uses, so suites can share the stand-in.
std::string Unique(const std::string& prefix) {
  // Seeded once per process and then advanced by each call, so two calls in one run give different
  // names as well as two runs.
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  // Twelve hex digits give 48 random bits; 16 divides the generator's range evenly, so the
  // remainder favours no digit.
  for (int i = 0; i < 12; ++i) out += kHex[rng() % 16];
  return out;
}

// Encodes as JWT parts are written: the URL alphabet and no '=' padding. "Ma" is 0x4D 0x61, which
// splits into 19, 22 and a rest of 0001 filled up to 4, giving "TWE".
std::string B64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  // The unsigned type matters: a negative char would be sign-extended and overwrite the bits
  // already waiting in the buffer.
  for (unsigned char c : in) {
    // At most 5 unread bits are left from the byte before, so at most 13 are pending here; older
    // bits may fall off the top of the buffer unharmed.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(buffer >> (bits -= 6)) & 63];
  }
  // A rest of 2 or 4 bits is moved to the top of a last group of six and filled with zeros.
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// Reverses B64Url for unpadded input. It does not validate: a character outside the first four
// cases counts as 63, the value of '_'.
std::string FromB64Url(std::string_view in) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    // Gives the character's place in the alphabet: 'T' is 19, 'b' is 27, '0' is 52.
    const int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                  : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '-'             ? 62
                                         : 63;
    buffer = (buffer << 6) | v;
    bits += 6;
    // One character adds six bits, so at most one byte becomes complete and a plain "if" is
    // enough. Fill bits at the end never reach eight and are dropped: "TWE" holds 18 bits, giving
    // two bytes and 2 bits unused.
    if (bits >= 8) out += static_cast<char>((buffer >> (bits -= 8)) & 0xff);
  }
  return out;
}

// A token taken apart so a test can change one claim or header field and put it together again.
// The signature stays as text because it is passed on unchanged.
struct Jwt {
  json::object header, payload;
  std::string signature;  // base64url, as found
};

// Cuts at the first and the last dot and needs both. For "aa.bbb.c" they are at 2 and 6, so the
// middle is the 3 characters from 3 on. A part that is not a JSON object throws.
Jwt Split(const std::string& token) {
  const size_t a = token.find('.'), b = token.rfind('.');
  return {json::parse(FromB64Url(token.substr(0, a))).as_object(),
          json::parse(FromB64Url(token.substr(a + 1, b - a - 1))).as_object(), token.substr(b + 1)};
}

// Signs nothing: the given signature is attached as it is, so after a change to header or payload
// it no longer fits. An empty signature still leaves the second dot.
std::string Join(const json::object& header, const json::object& payload, const std::string& signature) {
  return B64Url(json::serialize(header)) + "." + B64Url(json::serialize(payload)) + "." + signature;
}

// Whole seconds since the epoch, the unit of the "exp" and "iat" claims.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One client and one copy of the settings serve the whole suite, while the tests make their own
// accounts under random names. That keeps them independent of their order and of accounts left by
// earlier runs.
class IdentityTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The settings come first because the client is built from
  // them.
  static void SetUpTestSuite() {
    settings_ = new config::KeycloakSettings(Settings());
    kc_ = new KeycloakConfig(*settings_);
  }
  static void TearDownTestSuite() {
    delete kc_;
    delete settings_;
  }

  static uint16_t Port() {
    return static_cast<uint16_t>(std::stoi(settings_->endpoint.substr(settings_->endpoint.rfind(':') + 1)));
  }
  // Signs in afresh on each call, so no test depends on how long an earlier token lasts. It uses
  // the client under test, so a broken Login also breaks the helpers built on this.
  static std::string AdminToken() {
    return std::string(kc_->Login(settings_->admin_username, settings_->admin_password).at("access_token").as_string());
  }
  // A call to the stand-in with the administrative token.
  static support::HttpReply StandIn(const std::string& method, const std::string& path, const json::value& body = nullptr) {
    // A null body is sent as empty text, not as the JSON word "null".
    return support::Request(Port(), method, path, body.is_null() ? "" : json::serialize(body),
                            {{"Authorization", "Bearer " + AdminToken()}, {"Content-Type", "application/json"}});
  }
  // Reads the account from the server directly, so a test can compare what is stored with what the
  // client was told to store. The status check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  static json::object Account(const std::string& id) {
    auto r = StandIn("GET", "/admin/realms/" + settings_->realm + "/users/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().as_object();
  }
  // Claims signed by a realm key (the active one unless `kid` is given).
  static std::string Sign(const json::object& payload, const std::string& kid = "") {
    // The claims go out exactly as given, even wrong ones. The resulting token therefore has a
    // real signature, and a refusal must come from its claims.
    json::object body{{"payload", payload}};
    if (!kid.empty()) body["kid"] = kid;
    auto r = StandIn("POST", "/test/realms/" + settings_->realm + "/sign", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(r.Json().at("token").as_string());
  }

  struct TestAccount {
    std::string id, username, email, password;
  };
  // Creates the account through the client and keeps the plain password for later sign-ins. The
  // e-mail is derived from the random username and is as unique; a refused creation throws and
  // ends the test.
  static TestAccount NewAccount() {
    TestAccount a{"", Unique("user"), "", "Pw-" + Unique("")};
    a.email = a.username + "@example.com";
    a.id = kc_->CreateUser("Budi Santoso", a.email, a.username, a.password);
    return a;
  }

  // Passes when the call throws an IdentityError with exactly this text. Another exception type is
  // not caught here and fails the test through the framework.
  static void ExpectMessage(const std::function<void()>& call, std::string_view message) {
    try {
      call();
      ADD_FAILURE() << "no error, expected " << message;
    } catch (const IdentityError& e) {
      // Comparing with a string_view compares the characters, not the pointers.
      EXPECT_EQ(e.what(), message);
    }
  }

  // Static because the framework builds a new fixture object for each test, and pointers so that
  // construction waits for SetUpTestSuite.
  static config::KeycloakSettings* settings_;
  static KeycloakConfig* kc_;
};
config::KeycloakSettings* IdentityTest::settings_ = nullptr;
KeycloakConfig* IdentityTest::kc_ = nullptr;

// Wrong password, unknown name and empty password must give the same message, so the answer does
// not tell whether an account exists.
TEST_F(IdentityTest, CreatedAccountSignsInAtOnceAndWrongCredentialsLookAlike) {
  const auto a = NewAccount();
  EXPECT_FALSE(a.id.empty());

  const json::object record = kc_->Login(a.username, a.password);
  for (const char* key : {"access_token", "id_token", "expires_in", "refresh_expires_in", "refresh_token",
                          "token_type", "not-before-policy", "session_state", "scope"})
    EXPECT_TRUE(record.contains(key)) << key;
  const json::object claims = kc_->VerifyToken(record.at("access_token").as_string());
  EXPECT_EQ(S(claims.at("sub")), a.id);
  EXPECT_EQ(S(claims.at("preferred_username")), a.username);

  // The account as the server keeps it: names, enabled, e-mail not verified, in the group.
  const json::object account = Account(a.id);
  // CreateUser takes a single name, which is expected in both name fields.
  EXPECT_EQ(S(account.at("firstName")), "Budi Santoso");
  EXPECT_EQ(S(account.at("lastName")), "Budi Santoso");
  EXPECT_EQ(S(account.at("email")), a.email);
  EXPECT_TRUE(account.at("enabled").as_bool());
  EXPECT_FALSE(account.at("emailVerified").as_bool());
  auto groups = StandIn("GET", "/admin/realms/" + settings_->realm + "/users/" + a.id + "/groups").Json();
  // Stops the test here if the list is empty, before its first element is read.
  ASSERT_EQ(groups.as_array().size(), 1u);
  EXPECT_EQ(S(groups.at(0).at("name")), settings_->group);

  ExpectMessage([&] { kc_->Login(a.username, "wrong-password"); }, identity::kInvalidCredentials);
  ExpectMessage([&] { kc_->Login(Unique("nobody"), a.password); }, identity::kInvalidCredentials);
  ExpectMessage([&] { kc_->Login(a.username, ""); }, identity::kInvalidCredentials);
}

// A refresh must give a different access token for the same account, and a record that can itself
// be refreshed. Bad refresh tokens are answered like a wrong password.
TEST_F(IdentityTest, RefreshGivesANewRecord) {
  const auto a = NewAccount();
  const json::object first = kc_->Login(a.username, a.password);
  const json::object second = kc_->RefreshToken(std::string(first.at("refresh_token").as_string()));
  EXPECT_NE(S(second.at("access_token")), S(first.at("access_token")));
  EXPECT_EQ(S(kc_->VerifyToken(second.at("access_token").as_string()).at("sub")), a.id);
  EXPECT_TRUE(second.contains("refresh_token"));

  ExpectMessage([&] { kc_->RefreshToken(""); }, identity::kInvalidCredentials);
  ExpectMessage([&] { kc_->RefreshToken("not-a-refresh-token"); }, identity::kInvalidCredentials);
  // An access token is not a refresh token.
  ExpectMessage([&] { kc_->RefreshToken(std::string(first.at("access_token").as_string())); },
                identity::kInvalidCredentials);
}

TEST_F(IdentityTest, DuplicateUsernameOrEmailIsRefused) {
  const auto a = NewAccount();
  // Only the username repeats here and only the e-mail in the next call, so each uniqueness rule
  // is tested by itself.
  ExpectMessage([&] { kc_->CreateUser("Other", Unique("x") + "@example.com", a.username, "pw-1"); },
                identity::kCreateUserFailed);
  ExpectMessage([&] { kc_->CreateUser("Other", a.email, Unique("user"), "pw-1"); }, identity::kCreateUserFailed);
  // The first account is untouched.
  EXPECT_NO_THROW(kc_->Login(a.username, a.password));
}

TEST_F(IdentityTest, PasswordChangesTakeEffectAtOnce) {
  const auto a = NewAccount();
  // This variant signs in as administrator by itself; SetPassword below uses the token its caller
  // passes.
  kc_->SetPasswordWithoutToken(a.id, "second-password");
  EXPECT_NO_THROW(kc_->Login(a.username, "second-password"));
  ExpectMessage([&] { kc_->Login(a.username, a.password); }, identity::kInvalidCredentials);

  kc_->SetPassword(AdminToken(), a.id, "third-password");
  EXPECT_NO_THROW(kc_->Login(a.username, "third-password"));

  // A token without administrative rights, an unknown account, an empty password.
  const std::string own = std::string(kc_->Login(a.username, "third-password").at("access_token").as_string());
  // The token is genuine but belongs to an ordinary account, so what is refused is the missing
  // right, not the token.
  ExpectMessage([&] { kc_->SetPassword(own, a.id, "fourth"); }, identity::kSetPasswordFailed);
  ExpectMessage([&] { kc_->SetPassword("forged.token.value", a.id, "fourth"); }, identity::kSetPasswordFailed);
  ExpectMessage([&] { kc_->SetPasswordWithoutToken("no-such-account", "fourth"); }, identity::kSetPasswordFailed);
  ExpectMessage([&] { kc_->SetPasswordWithoutToken(a.id, ""); }, identity::kSetPasswordFailed);
  // None of the four refused calls may have changed the password.
  EXPECT_NO_THROW(kc_->Login(a.username, "third-password"));
}

TEST_F(IdentityTest, UpdateChangesNamesAndEmailOnly) {
  const auto a = NewAccount();
  // The second account exists to supply an e-mail address that is already in use.
  const auto b = NewAccount();
  const std::string email = Unique("new") + "@example.com";
  kc_->UpdateUser(a.id, "Siti Aminah", email);
  const json::object account = Account(a.id);
  EXPECT_EQ(S(account.at("firstName")), "Siti Aminah");
  EXPECT_EQ(S(account.at("lastName")), "Siti Aminah");
  EXPECT_EQ(S(account.at("email")), email);
  EXPECT_EQ(S(account.at("username")), a.username);
  EXPECT_TRUE(account.at("enabled").as_bool());
  EXPECT_NO_THROW(kc_->Login(a.username, a.password));

  // The server's own reasons come back.
  ExpectMessage([&] { kc_->UpdateUser(a.id, "Siti Aminah", b.email); }, "User exists with same email");
  ExpectMessage([&] { kc_->UpdateUser("no-such-account", "X", Unique("y") + "@example.com"); }, "User not found");
  // A path-like id stays one path segment.
  ExpectMessage([&] { kc_->UpdateUser("../" + a.id, "X", Unique("y") + "@example.com"); }, "User not found");
}

TEST_F(IdentityTest, DeletedAccountCannotSignIn) {
  const auto a = NewAccount();
  kc_->DeleteUser(a.id);
  ExpectMessage([&] { kc_->Login(a.username, a.password); }, identity::kInvalidCredentials);
  // A second deletion finds no account and must be reported, not passed over as done.
  EXPECT_THROW(kc_->DeleteUser(a.id), IdentityError);
}

TEST_F(IdentityTest, AdministrativeSignInFailures) {
  auto wrong_password = *settings_;
  wrong_password.admin_password = "not-the-admin-password";
  {
    // Building the client with a wrong password raises nothing; the failure appears at the first
    // call that needs the administrator.
    KeycloakConfig kc(wrong_password);
    ExpectMessage([&] { kc.CreateUser("X", Unique("x") + "@example.com", Unique("user"), "pw"); },
                  identity::kAdminSignInFailed);
    ExpectMessage([&] { kc.UpdateUser("some-id", "X", Unique("x") + "@example.com"); }, identity::kAdminSignInFailed);
    ExpectMessage([&] { kc.SetPasswordWithoutToken("some-id", "pw"); }, identity::kAdminSignInFailed);
  }
  // A wrong client secret refuses every sign-in alike.
  auto wrong_secret = *settings_;
  wrong_secret.client_secret = "wrong";
  // The username and password are the right ones, so only the client secret can cause the refusal.
  ExpectMessage([&] { KeycloakConfig(wrong_secret).Login(settings_->admin_username, settings_->admin_password); },
                identity::kInvalidCredentials);
}

// A server that cannot be reached is an outage, never a refusal: no call passes it off as wrong
// credentials or a refused account.
TEST_F(IdentityTest, AnUnreachableServerIsUnavailableNotARefusal) {
  auto no_server = *settings_;
  no_server.endpoint = "http://127.0.0.1:1";  // nothing listens there
  KeycloakConfig kc(no_server);
  // Failures below report the index in this list: 0 is Login, 5 is DeleteUser.
  const std::vector<std::function<void()>> calls = {
      [&] { kc.Login("someone", "pw"); },
      [&] { kc.RefreshToken("some-refresh-token"); },
      [&] { kc.CreateUser("X", Unique("x") + "@example.com", Unique("user"), "pw"); },
      [&] { kc.UpdateUser("some-id", "X", Unique("x") + "@example.com"); },
      [&] { kc.SetPasswordWithoutToken("some-id", "pw"); },
      [&] { kc.DeleteUser("some-id"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << ": no error";
    } catch (const base::PeerUnavailable& e) {
      EXPECT_EQ(e.what(), identity::kUnavailable) << "call " << i;
    } catch (const std::exception& e) {
      // An error of another type, such as a refusal, ends up here and fails the test with its
      // text.
      ADD_FAILURE() << "call " << i << ": " << e.what();
    }
  }
}

// Each variant departs from a genuine token in one respect. Those made by Sign have a valid
// signature and wrong claims; those made by Join carry changed content under the old signature or
// none.
TEST_F(IdentityTest, VerifyTokenAcceptsOnlyGenuineCurrentTokensOfTheRealm) {
  const auto a = NewAccount();
  const json::object record = kc_->Login(a.username, a.password);
  const std::string genuine(record.at("access_token").as_string());
  EXPECT_EQ(S(kc_->VerifyToken(genuine).at("sub")), a.id);

  const Jwt parts = Split(genuine);
  json::object other_issuer = parts.payload;
  other_issuer["iss"] = "http://127.0.0.1:8180/realms/another";
  json::object expired = parts.payload;
  // Expired for 60 seconds and issued 340 seconds before that, so the times agree with each other.
  // A verifier tolerating more than a minute of clock difference would fail this case.
  expired["exp"] = Now() - 60;
  expired["iat"] = Now() - 400;
  json::object altered = parts.payload;
  altered["sub"] = "someone-else";
  json::object none_header = parts.header;
  none_header["alg"] = "none";
  json::object hs_header = parts.header;
  // HS256 works with a shared secret, while the signature kept here was made with the realm's key;
  // the header must not decide how the token is checked.
  hs_header["alg"] = "HS256";
  json::object no_kid_header = parts.header;
  // Without a kid the token does not say which published key signed it.
  no_kid_header.erase("kid");
  // Issued by the realm to another of its clients: neither azp nor aud names ours.
  json::object other_client = parts.payload;
  other_client["azp"] = "another-client";
  other_client["aud"] = json::array{"account", "another-client"};
  json::object no_party = parts.payload;
  no_party.erase("azp");
  no_party.erase("aud");
  // Our client in the audience is enough.
  json::object audience_only = parts.payload;
  audience_only["azp"] = "another-client";
  audience_only["aud"] = json::array{"account", json::string(settings_->client_id)};
  // Also the control for the list below: a token from Sign passes when its claims fit, so the
  // signed ones there are refused for their claims.
  EXPECT_NO_THROW(kc_->VerifyToken(Sign(audience_only)));

  // The label is printed when a token is wrongly accepted. The shortened token loses four
  // base64url characters, three bytes of signature; the id and refresh tokens are real ones of the
  // wrong kind.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"signed for another issuer", Sign(other_issuer)},
      {"expired", Sign(expired)},
      {"issued to another client", Sign(other_client)},
      {"no authorised party or audience", Sign(no_party)},
      {"payload altered", Join(parts.header, altered, parts.signature)},
      {"alg none, no signature", Join(none_header, parts.payload, "")},
      {"alg none, old signature", Join(none_header, parts.payload, parts.signature)},
      {"alg HS256", Join(hs_header, parts.payload, parts.signature)},
      {"no kid", Join(no_kid_header, parts.payload, parts.signature)},
      {"signature cut short", genuine.substr(0, genuine.size() - 4)},
      {"id token", std::string(record.at("id_token").as_string())},
      {"refresh token", std::string(record.at("refresh_token").as_string())},
      {"not a token", "hello"},
      {"empty", ""},
  };
  for (const auto& [what, token] : refused) EXPECT_THROW(kc_->VerifyToken(token), IdentityError) << what;
  // The genuine token still passes after all that.
  EXPECT_NO_THROW(kc_->VerifyToken(genuine));
}

// Two clients differ only in how soon they may fetch the realm's keys again: one at once, the
// other not within the hour, which is longer than the test runs.
TEST_F(IdentityTest, NewSigningKeyIsFetchedWhenItsKidAppears) {
  identity::Options eager;
  eager.keys_refetch_interval = std::chrono::milliseconds(0);
  identity::Options patient;
  patient.keys_refetch_interval = std::chrono::hours(1);
  KeycloakConfig fresh(*settings_, eager), limited(*settings_, patient);

  const auto a = NewAccount();
  const std::string before(kc_->Login(a.username, a.password).at("access_token").as_string());
  EXPECT_NO_THROW(fresh.VerifyToken(before));  // both now hold the current key set
  EXPECT_NO_THROW(limited.VerifyToken(before));

  // The realm publishes a new key (kept passive, so other suites' tokens are not affected).
  auto added = StandIn("POST", "/test/realms/" + settings_->realm + "/keys", json::object{{"active", false}});
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string kid(added.Json().at("kid").as_string());
  // The claims of the accepted token are signed again, so the two tokens differ in their key and
  // not in what they say.
  json::object claims = Split(before).payload;
  const std::string rotated = Sign(claims, kid);
  // Makes sure the requested key was used; with the old key the checks below would prove nothing
  // about fetching.
  EXPECT_EQ(S(Split(rotated).header.at("kid")), kid);

  // The held key set lacks this kid, so the client has to fetch the set again to accept the token.
  EXPECT_EQ(S(fresh.VerifyToken(rotated).at("sub")), a.id);
  // Within the refetch interval an unknown kid is refused rather than fetched again.
  EXPECT_THROW(limited.VerifyToken(rotated), IdentityError);
  // Refusing the unknown kid must leave the keys already held usable.
  EXPECT_NO_THROW(limited.VerifyToken(before));
  // A kid the realm never published stays refused after a fetch.
  Jwt forged = Split(rotated);
  forged.header["kid"] = "never-published";
  EXPECT_THROW(fresh.VerifyToken(Join(forged.header, forged.payload, forged.signature)), IdentityError);
}

TEST_F(IdentityTest, LogsCarryNoPasswordSecretOrToken) {
  support::LogCapture capture;
  // At the lowest level the check covers the most detailed records too, not just the refusals.
  logging::SetMinimumLevel(logging::Level::kTrace);
  const auto a = NewAccount();
  const std::string token(kc_->Login(a.username, a.password).at("access_token").as_string());
  // This and the next two failures take different paths: a duplicate account, a token without
  // rights and a failed administrative sign-in, each with a password in hand.
  EXPECT_THROW(kc_->CreateUser("X", a.email, a.username, a.password), IdentityError);
  EXPECT_THROW(kc_->SetPassword(token, a.id, "secret-new-password"), IdentityError);
  auto broken = *settings_;
  broken.admin_password = "wrong-admin-password";
  EXPECT_THROW(KeycloakConfig(broken).SetPasswordWithoutToken(a.id, "secret-new-password"), IdentityError);
  logging::SetMinimumLevel(logging::Level::kDisabled);

  EXPECT_FALSE(capture.Lines().empty());  // the refusals were logged
  // Covers the secrets handed to the client above, those from the settings and the token it
  // returned. The failure message leaves the value out.
  for (const std::string& secret : {a.password, std::string("secret-new-password"), settings_->client_secret,
                                    settings_->admin_password, std::string("wrong-admin-password"), token})
    EXPECT_FALSE(capture.Contains(secret)) << "log holds a secret";
}

}  // namespace
