/*
 * Sends one HTML message per call through libcurl, over SMTP inside TLS. SendEmail checks the
 * port, host and addresses first, then builds the whole message in memory, and only then opens a
 * connection. During the transfer OnRead hands the message to libcurl piece by piece, with an
 * Upload as its cursor, so the message and the cursor must outlive Perform. Failures found on the
 * way are thrown as MailError with a text that names the step.
 */
#include "platform/mail/mail.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/base/transfer.h"

namespace mail {
namespace {


// The client and transfer steps ask for a closing line feed in the text, the address steps do not.
[[noreturn]] void Fail(std::string_view step, std::string_view error, bool line_feed = false) {
  std::string text(step);
  text += error;
  if (line_feed) text += '\n';
  throw MailError(text);
}

// One value per line on standard error: control characters would break the lines apart.
std::string OneLine(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: without it the bytes of UTF-8 text would count as below
  // 0x20 and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// A plain mailbox address: one '@', no spaces, controls or characters that mean something in a
// header or an SMTP command.
bool ValidAddress(std::string_view address) {
  // At most 254 bytes in all and 64 before the '@', with something on both sides. The domain needs
  // no dot, so user@localhost passes.
  const size_t at = address.find('@');
  if (address.size() > 254 || at == 0 || at == std::string_view::npos || at > 64 || at + 1 >= address.size() ||
      address.find('@', at + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : address) {
    // Bytes from 0x80 up are refused as well, so an address in UTF-8 does not pass.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("<>()[],;:\\\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes become 24 bits and then four characters of six bits each: "Man" gives "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool PlainAscii(std::string_view text, size_t max) {
  if (text.size() > max) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// RFC 2047 encoded words of at most 45 bytes of text each (under 75 characters encoded), never
// splitting a UTF-8 sequence, folded onto continuation lines.
std::string EncodedWords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // 45 bytes make 60 base64 characters, 72 with the wrapping. If a two-byte character sits at
    // bytes 44 and 45, the end moves back to 44 and the next word takes it whole. The pos + 1
    // bound keeps the loop moving on malformed text.
    size_t end = std::min(text.size(), pos + 45);
    while (end < text.size() && end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Readers drop the white space between neighbouring encoded words, so the fold does not show
    // in the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

// A display name as a quoted string when it is short printable ASCII, else encoded words.
std::string DisplayName(std::string_view name) {
  // A name with a line break fails this test and is encoded, so it cannot start a header line of
  // its own.
  if (!PlainAscii(name, 64)) return EncodedWords(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Mailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return "<" + std::string(address) + ">";
  return DisplayName(name) + " <" + std::string(address) + ">";
}

// With "Subject: " in front, 900 bytes make a line of 909, within the 998 that mail allows.
// Control characters and non-ASCII text go to encoded words whatever their length.
std::string HeaderText(std::string_view text) { return PlainAscii(text, 900) ? std::string(text) : EncodedWords(text); }

// Day and month names come from tables because strftime would follow the process's locale, while
// mail headers need the English ones.
std::string RfcDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// 16 random bytes as 32 hex digits, then the sender's domain. Expects an address that passed
// ValidAddress; without an '@' the whole text would be taken as the domain.
std::string MessageId(std::string_view from_address) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw MailError("failed to generate a Message-ID");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "<";
  for (unsigned char b : random) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id + "@" + std::string(from_address.substr(from_address.find('@') + 1)) + ">";
}

// Borrows the message. pos never passes its size, so the subtraction in OnRead cannot wrap.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// Returns 0 once everything is handed over, which libcurl takes as the end of the message.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t count = std::min(size * n, upload->data->size() - upload->pos);
  std::memcpy(buffer, upload->data->data() + upload->pos, count);
  upload->pos += count;
  return count;
}

// Host names, IPv4 and IPv6 literals; nothing that could change the URL's meaning.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Leaves out '/', '?', '#' and '@', which would end the host or turn its start into a user name.
  // isalnum needs the unsigned value, as a negative char is undefined there.
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

std::string CurlError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  // The detail is left out when empty or the same as the general text. Line ends are trimmed below
  // because Fail adds its own.
  if (detail && *detail && text != detail) text += std::string(": ") + detail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

SmtpConfig::SmtpConfig(config::SmtpSettings settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {
  base::PreparePeerTransfers();
}

void SmtpConfig::SendEmail(const std::string& subject, const std::string& to_address, const std::string& to_name,
                           const std::string& html_body) const {
  // 1. What is being sent and where; never the password or the body.
  const std::string trace = "host: " + OneLine(settings_.host) + "\nport: " + std::to_string(settings_.port) +
                            "\nusername: " + OneLine(settings_.username) + "\nsubject: " + OneLine(subject) +
                            "\nto: " + OneLine(to_address) + "\nname: " + OneLine(to_name) + "\n";
  // Comes before the checks, so a refused send leaves its trace too.
  std::fwrite(trace.data(), 1, trace.size(), stderr);

  // 2. The client: implicit TLS from the first byte, AUTH PLAIN.
  constexpr std::string_view kClient = "failed to create mail client: ";
  if (settings_.port < 1 || settings_.port > 65535)
    Fail(kClient, "port " + std::to_string(settings_.port) + " is outside 1 to 65535", true);
  if (!ValidHost(settings_.host)) Fail(kClient, "invalid host \"" + OneLine(settings_.host) + "\"", true);
  const bool ipv6 = settings_.host.find(':') != std::string::npos && settings_.host.front() != '[';
  const std::string url =
      "smtps://" + (ipv6 ? "[" + settings_.host + "]" : settings_.host) + ":" + std::to_string(settings_.port);
  {
    // Parsed only to have a malformed URL reported as a client error before any connection; the
    // result is thrown away.
    CURLU* parsed = curl_url();
    const CURLUcode uc = parsed ? curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) Fail(kClient, curl_url_strerror(uc), true);
  }

  // 3-5. Envelope sender and the two mailboxes.
  if (!ValidAddress(settings_.from_address)) Fail("failed to set ENVELOPE FROM address: ", "invalid address");
  // Both addresses must have passed by here, as they go unescaped into the headers and the
  // envelope.
  if (!ValidAddress(to_address)) Fail("failed to set formatted TO address: ", "invalid address");

  // 6-7. Headers and the one text/html part.
  std::string message;
  message += "Date: " + RfcDate(std::time(nullptr)) + "\r\n";
  message += "From: " + Mailbox(settings_.from_name, settings_.from_address) + "\r\n";
  message += "To: " + Mailbox(to_name, to_address) + "\r\n";
  message += "Message-ID: " + MessageId(settings_.from_address) + "\r\n";
  message += "Subject: " + HeaderText(subject) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/html; charset=UTF-8\r\n";
  // The second line end makes the empty line that separates the headers from the body.
  message += "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = Base64(html_body);
  // Lines of 76 characters are the longest MIME allows for base64: a 100-byte body gives 136
  // characters, in lines of 76 and 60.
  for (size_t i = 0; i < encoded.size(); i += 76) message += encoded.substr(i, 76) + "\r\n";

  // 8. Connect, authenticate, send, close.
  char error[CURL_ERROR_SIZE] = {0};
  // The error buffer is declared before the handle, so it is destroyed after it. It starts zeroed
  // so that CurlError sees no detail when nothing was written.
  const base::CurlHandle handle = base::NewPeerHandle(
      {.protocols = "smtps",
       .verify_peer = options_.verify_peer,
       .ca_file = options_.ca_file,
       .connect_timeout_ms = static_cast<long>(options_.connect_timeout.count()),
       .timeout_ms = static_cast<long>(options_.timeout.count())},
      error);
  CURL* curl = handle.get();
  if (!curl) Fail(kClient, "cannot create a connection handle", true);
  const std::string envelope_from = "<" + settings_.from_address + ">";
  // libcurl does not copy this list, so it must stay alive until the transfer is over.
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + to_address + ">").c_str());
  Upload upload{&message};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty user name means no login at all.
  if (!settings_.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, envelope_from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  // Makes libcurl send a message, read through OnRead, rather than issue a bare SMTP command.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  const CURLcode code = base::Perform(curl);
  // Stays 0 when the server never answered, and the error then mentions no reply; a refused login
  // would add "(server replied 535)".
  long reply = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
  // Freed before the check below, as Fail throws and would skip it.
  curl_slist_free_all(recipients);
  if (code != CURLE_OK) {
    std::string text = CurlError(code, error);
    if (reply > 0) text += " (server replied " + std::to_string(reply) + ")";
    Fail("failed to send mail: ", text, true);
  }
}

}  // namespace mail
