// The mail sender against maildev (scripts/stack.d/40-mail.sh): SMTPS with AUTH PLAIN, the
// three messages as they arrive, and the failures with their messages.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "platform/config/config.h"
#include "modules/users/mails.h"
#include "platform/mail/mail.h"
#include "support/http_client.h"

namespace {

namespace json = boost::json;

// A JSON string as text (anything else serialized), for comparisons.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }


constexpr uint16_t kMailApiPort = 1080;  // maildev's REST API (scripts/stack.d/40-mail.sh)

// Only the CA file is set, so peer verification keeps its default. The certificate test shows the
// default options alone are refused, which is why each test that expects delivery passes these or
// turns verification off.
mail::Options TrustDevelopmentCa() {
  mail::Options options;
  options.ca_file = std::string(SOURCE_ROOT) + "/.stack/mail/ca.pem";
  return options;
}

// The configuration is parsed afresh on each call and returned by value, so a test can alter its
// own copy without touching another test's settings.
config::SmtpSettings Settings() { return config::ParseConfig("config").smtp; }

// maildev is shared by the tests and is searched by recipient, so a fresh random address keeps one
// test's count of mails apart from another's. The engine is static and seeded once; each call
// draws a number below 10^12, written without padding.
std::string UniqueAddress() {
  static std::mt19937_64 rng{std::random_device{}()};
  return "to" + std::to_string(rng() % 1000000000000ULL) + "@example.com";
}

// The mails maildev received for `address`, waiting briefly for `count` of them.
json::array MailsTo(const std::string& address, size_t count = 1) {
  json::array mails;
  // At most 50 requests with 100 ms pauses, so about five seconds plus request time. When the time
  // runs out the result may hold fewer than `count` mails or none, which is why callers assert on
  // the size before indexing.
  for (int i = 0; i < 50; ++i) {
    auto r = support::Request(kMailApiPort, "GET", "/api/email?to.address=" + address);
    // A reply other than 200 leaves the last good result in place and the next round asks again.
    if (r.status == 200) mails = r.Json().as_array();
    if (mails.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return mails;
}

// Turns the outcome of a send into one comparable string. Only MailError is caught; an exception
// of another type passes through and fails the test, so a failure that bypasses the mail error
// type doesn't go unnoticed.
std::string Error(const std::function<void()>& send) {
  try {
    send();
  } catch (const mail::MailError& e) {
    return e.what();
  }
  // A visible marker, so a success can be compared for equality and reads clearly in a failed
  // expectation.
  return "(no error)";
}

// The code is baked into the expected markup, so the cases that use this piece must send exactly
// "123456".
const std::string kPiece2 =
    "<p style='padding: 10px 50px; background: #eef2f6; border-radius: 8px; max-width: 300px; text-align: "
    "center'><b>123456</b></p>";
const std::string kPieces3And4 =
    "<p style='padding-top: 10px;'>Kode diatas hanya berlaku selama 10 menit. Harap segera masukkan kode tersebut "
    "pada aplikasi LINTARA.</p><p style='padding-top: 10px; padding-bottom: 10px'>Demi menjaga kerahasiaan data "
    "kamu, mohon jangan membagikan kode OTP ke siapapun.</p>";

TEST(MailTest, EachMessageArrivesWithSubjectAddresseeAndBody) {
  // The lambdas below capture this object and `link` by reference, so both must outlive `cases`.
  const mail::SmtpConfig smtp(Settings(), TrustDevelopmentCa());
  // The expected body holds this link unchanged, including its plain `&`, inside the href.
  const std::string link = "http://localhost:3000/setup-password?userId=abc-123&code=12345678";
  // The send function takes the address as a parameter because the loop draws a new one for each
  // case; two cases share a subject and could not be told apart by it.
  struct Case {
    const char* what;
    std::function<void(const std::string& address)> send;
    std::string subject, html;
  };
  const std::vector<Case> cases = {
      {"login code", [&](const std::string& to) { users::SendLoginOtp(smtp, "Budi", to, "123456"); },
       "[LINTARA] Permintaan OTP",
       "<p>Hai Budi !</p><p>Berikut kode OTP yang digunakan untuk Login.</p>" + kPiece2 + kPieces3And4},
      {"registration code", [&](const std::string& to) { users::SendRegistrationOtp(smtp, "Budi", to, "123456"); },
       "[LINTARA] Permintaan OTP",
       "<p>Hai Budi !</p><p>Berikut kode OTP yang digunakan untuk Verifikasi Registrasi.</p>" + kPiece2 +
           kPieces3And4},
      {"forgotten password", [&](const std::string& to) { users::SendForgotPassword(smtp, "Budi", to, link); },
       "[LINTARA] Forgot Password",
       "<p>Anda telah mengirimkan permintaan untuk melakukan reset password.</p><p style='padding-bottom: "
       "10px;'>Silahkan buat password akun anda dengan menekan tombol di bawah ini, untuk membuat password "
       "baru</p><a style='padding:8px 50px;border-radius:28px;background-color:#37c2b6;text-decoration:none;color:"
       "#f4f5f5;' href='" +
           link + "'>Reset Password</a><p style='padding-top: 10px;'>Terimakasih.</p>"},
  };
  const auto settings = Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string to = UniqueAddress();
    c.send(to);
    const json::array mails = MailsTo(to);
    // An ASSERT, because it leaves the test before `mails.at(0)` is reached on an empty array.
    ASSERT_EQ(mails.size(), 1u);
    const json::object& m = mails.at(0).as_object();
    EXPECT_EQ(S(m.at("subject")), c.subject);
    EXPECT_EQ(S(m.at("html")), c.html);
    EXPECT_EQ(S(m.at("to").at(0).at("address")), to);
    EXPECT_EQ(S(m.at("to").at(0).at("name")), "Budi");
    EXPECT_EQ(S(m.at("from").at(0).at("address")), settings.from_address);
    EXPECT_EQ(S(m.at("from").at(0).at("name")), settings.from_name);
    // The envelope sender comes from the SMTP dialogue and is separate from the From header
    // checked above; both must be the configured address.
    EXPECT_EQ(S(m.at("envelope").at("from").at("address")), settings.from_address);
    const json::object& headers = m.at("headers").as_object();
    EXPECT_TRUE(headers.contains("message-id"));
    EXPECT_TRUE(headers.contains("date"));
    // Serialized first, so the search works whatever JSON shape the header value has.
    EXPECT_NE(json::serialize(headers.at("content-type")).find("text/html"), std::string::npos);
  }
}

TEST(MailTest, AddresseeNamesArriveAsWritten) {
  const mail::SmtpConfig smtp(Settings(), TrustDevelopmentCa());
  // Each name strains another part of the message: markup needs HTML escaping in the body, quotes
  // need escaping in the To header, non-ASCII letters need header encoding, and an empty name must
  // still give a deliverable message.
  for (const std::string name : {"<b>Budi</b>", "Siti \"Nur\" Aminah", "Dewi Ayu Ñandú — 丽", ""}) {
    SCOPED_TRACE(name);
    const std::string to = UniqueAddress();
    users::SendRegistrationOtp(smtp, name, to, "654321");
    const json::array mails = MailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    const std::string html(mails.at(0).at("html").as_string());
    if (name == "<b>Budi</b>") {
      EXPECT_TRUE(html.starts_with("<p>Hai &lt;b&gt;Budi&lt;/b&gt; !</p>")) << html;
    }
    EXPECT_EQ(html.find("<b>Budi"), std::string::npos);
    // The display name must come back unescaped, so HTML escaping belongs to the body alone and
    // must not be applied before the header is built.
    EXPECT_EQ(S(mails.at(0).at("to").at(0).at("name")), name);
  }
}

TEST(MailTest, FailuresCarryTheirStepMessage) {
  auto settings = Settings();
  const std::string to = UniqueAddress();
  // Builds a new SmtpConfig inside the guarded call, so errors from construction and from sending
  // are both caught. An omitted address means the shared `to`, whose mails are counted at the end.
  auto send = [&](const config::SmtpSettings& s, mail::Options options = TrustDevelopmentCa(),
                  const std::string& address = "") {
    return Error([&] { mail::SmtpConfig(s, options).SendEmail("Subject", address.empty() ? to : address, "N", "<p>x</p>"); });
  };

  // Zero and -1 lie below the valid TCP port range and 70000 above its end at 65535; a port cast
  // to 16 bits before the check would let 70000 through as 4464.
  for (int64_t port : {0, 70000, -1}) {
    auto s = settings;
    s.port = port;
    const std::string error = send(s);
    EXPECT_TRUE(error.starts_with("failed to create mail client: ")) << error;
    EXPECT_TRUE(error.ends_with("\n")) << error;
  }
  auto bad_host = settings;
  // The slash and question mark would change the meaning of a URL built from the host, so the host
  // must be refused while the client is created.
  bad_host.host = "127.0.0.1/evil?x";
  EXPECT_TRUE(send(bad_host).starts_with("failed to create mail client: "));

  auto wrong_password = settings;
  wrong_password.password = "not-the-password";
  std::string error = send(wrong_password);
  EXPECT_TRUE(error.starts_with("failed to send mail: ")) << error;
  EXPECT_TRUE(error.ends_with("\n")) << error;

  // Certificate checks are on unless turned off: the development CA is not trusted by default.
  error = send(settings, mail::Options{});
  EXPECT_TRUE(error.starts_with("failed to send mail: ")) << error;
  mail::Options unchecked;
  unchecked.verify_peer = false;
  // The one attempt to `to` that succeeds, and so the one mail the final count expects.
  EXPECT_EQ(send(settings, unchecked), "(no error)");

  auto bad_from = settings;
  // The line break would end the MAIL FROM command and start a second RCPT TO, so the address must
  // be refused before it is sent.
  bad_from.from_address = "no-reply@dealer.local>\r\nRCPT TO:<x@example.com";
  EXPECT_TRUE(send(bad_from).starts_with("failed to set ENVELOPE FROM address: "));
  for (const std::string address : {"victim@example.com>\r\nBcc: other@example.com", "no-at-sign", "a@b@c"}) {
    EXPECT_TRUE(send(settings, TrustDevelopmentCa(), address).starts_with("failed to set formatted TO address: "))
        << address;
  }
  // Nothing of the refused attempts arrived; only the unchecked one did.
  EXPECT_EQ(MailsTo(to).size(), 1u);
}

TEST(MailTest, StandardErrorShowsTheAddresseeButNeverThePasswordOrBody) {
  const auto settings = Settings();
  const mail::SmtpConfig smtp(settings, TrustDevelopmentCa());
  const std::string to = UniqueAddress();
  // The capture covers only the send; it must be closed by GetCapturedStderr before the checks, so
  // that their own output isn't part of `written`.
  testing::internal::CaptureStderr();
  users::SendLoginOtp(smtp, "Budi", to, "987654");
  const std::string written = testing::internal::GetCapturedStderr();
  for (const std::string& expected : {settings.host, std::to_string(settings.port), settings.username,
                                      std::string("[LINTARA] Permintaan OTP"), to, std::string("Budi")})
    EXPECT_NE(written.find(expected), std::string::npos) << expected;
  EXPECT_EQ(written.find(settings.password), std::string::npos);
  EXPECT_EQ(written.find("987654"), std::string::npos);
  EXPECT_EQ(written.find("<p>"), std::string::npos);
  // Proves the message was delivered, so the missing code and body in the log aren't due to a send
  // that never took place.
  EXPECT_EQ(MailsTo(to).size(), 1u);
}

}  // namespace
