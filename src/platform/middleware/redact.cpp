/*
 * Turns a request's target, headers and body, and a reply's body, into text fit for an audit row.
 * Whether a value is secret is judged by its name, which IsSecret compares in normalised form.
 * Form, XML and multipart fields are first gathered into JSON objects, so that one recursive walk,
 * Scrub, serves them and real JSON alike before JsonText writes the result. Bodies that are too
 * long, unreadable or of another type become a short note of size and type. Text that is kept
 * passes through ValidUtf8 last.
 */
#include "platform/middleware/redact.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdint>

#include "platform/api/body.h"

namespace middleware {
namespace json = boost::json;
namespace {

// Names that hold a secret wherever they appear in a name ("newPassword", "X-Csrf-Token",
// "client_secret"), and names that do only on their own ("code", but not "postalCode").
constexpr std::string_view kSecretParts[] = {"password", "passwd", "secret",        "token",
                                             "apikey",   "credential", "authorization", "cookie"};
// Entries of both lists must be in the form Normalise produces: "otpcode" matches "otp_code" and
// "otpCode", but an entry written "otp_code" would match nothing.
constexpr std::string_view kSecretNames[] = {"code", "otp", "otpcode", "pin", "pwd", "jwt"};

// U+FFFD, the replacement character, in UTF-8. It puts three bytes in place of one, so repaired
// text can grow past the limit checked before.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lower case, letters and digits only: "Refresh_Token" -> "refreshtoken".
std::string Normalise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // The character functions of <cctype> are undefined for negative values, which a plain char
    // can hold for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// "Application/JSON; charset=utf-8" -> "application/json".
std::string MediaType(std::string_view content_type) {
  // Without a ';' find returns npos, and substr then keeps the whole text.
  std::string type(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  size_t start = 0;
  while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
  type.erase(0, start);
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type;
}

// Adds a form field; a name sent more than once keeps every value, in order.
void AddField(json::object& fields, std::string_view name, std::string_view value) {
  // The first value is stored as a string and a second one turns it into an array: a=1&a=2&a=3
  // goes from "1" to ["1","2"] to ["1","2","3"].
  json::value* existing = fields.if_contains(name);
  if (!existing) {
    fields[name] = value;
    return;
  }
  if (!existing->is_array()) {
    json::array values;
    values.push_back(std::move(*existing));
    *existing = std::move(values);
  }
  existing->get_array().emplace_back(value);
}

}  // namespace

// Stored normalised because IsSecret looks names up in that form.
Redactor::Redactor(const std::vector<std::string>& secret_fields, size_t limit) : limit_(limit) {
  for (const std::string& name : secret_fields) secret_fields_.insert(Normalise(name));
}

bool Redactor::IsSecret(std::string_view name) const {
  const std::string n = Normalise(name);
  // A name without letters or digits normalises to nothing and counts as not secret, even if a
  // configured name also came out empty.
  if (n.empty()) return false;
  if (secret_fields_.contains(n)) return true;
  for (std::string_view part : kSecretParts)
    if (n.find(part) != std::string::npos) return true;
  for (std::string_view whole : kSecretNames)
    if (n == whole) return true;
  return false;
}

// A secret member loses its whole value, nested objects and arrays included. Null is kept, which
// shows that no value was given.
void Redactor::ScrubMember(std::string_view key, json::value& field) const {
  if (!IsSecret(key)) return Scrub(field);
  if (!field.is_null()) field = kRemoved;
}

// Calls itself through ScrubMember. Array items have no name of their own, so only members of
// objects inside them can be removed; a bare string or number stays as it is.
void Redactor::Scrub(json::value& value) const {
  if (json::object* object = value.if_object()) {
    for (auto& [key, field] : *object) ScrubMember(key, field);
  } else if (json::array* array = value.if_array()) {
    for (json::value& item : *array) Scrub(item);
  }
}

// For 2048 bytes of "image/PNG" this gives "[2048 bytes of image/png]"; with `what` set to
// "unreadable" it begins "[unreadable: 2048 bytes".
std::string Redactor::SizeNote(size_t size, std::string_view content_type, std::string_view what) {
  std::string note = "[";
  if (!what.empty()) note.append(what).append(": ");
  note += std::to_string(size) + " bytes";
  const std::string type = MediaType(content_type);
  if (!type.empty()) note += " of " + type;
  return note + "]";
}

std::string Redactor::Capped(std::string text, std::string_view content_type) const {
  if (text.size() > limit_) return SizeNote(text.size(), content_type);
  return ValidUtf8(text);
}

// The note gives the size of the body as sent, not of the text made here, which can be longer: the
// 3 bytes a=1 become the 9 bytes {"a":"1"}.
std::string Redactor::JsonText(json::value value, size_t original_size, std::string_view content_type,
                               bool scrubbed) const {
  if (!scrubbed) Scrub(value);
  std::string text = json::serialize(value);
  if (text.size() > limit_) return SizeNote(original_size, content_type);
  return ValidUtf8(text);
}

std::string Redactor::Target(std::string_view target) const {
  const size_t q = target.find('?');
  std::string out(target.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const size_t eq = pair.find('=');
      if (!first) out += '&';
      first = false;
      // The name is decoded only for this test, so "to%6Ben=x" is recognised as "token"; what is
      // written out keeps the sender's spelling.
      if (eq != std::string_view::npos && IsSecret(http::PercentDecode(pair.substr(0, eq), true))) {
        out.append(pair.substr(0, eq + 1)).append(kRemoved);
      } else {
        out.append(pair);
      }
      // Leaving only after a pair is written keeps empty pairs as sent: "/x?" stays "/x?".
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // A long target is cut, not replaced, so its path stays readable: with a limit of 10, 25 bytes
  // become the first 10 and "[25 bytes in all]". The cut may split a character, so ValidUtf8 has
  // to run after it.
  if (out.size() > limit_) {
    const size_t size = out.size();
    out.resize(limit_);
    out += "[" + std::to_string(size) + " bytes in all]";
  }
  return ValidUtf8(out);
}

std::string Redactor::Headers(const std::vector<std::pair<std::string_view, std::string_view>>& headers) const {
  json::object out;
  for (const auto& [name, value] : headers) {
    // Secret headers are left out entirely, name included, unlike body fields, which keep their
    // name.
    if (IsSecret(name)) continue;
    if (json::value* existing = out.if_contains(name)) {
      json::string& text = existing->get_string();
      text.append(", ");
      text.append(value);
    } else {
      out[name] = value;
    }
  }
  return Capped(json::serialize(out), "request headers");
}

std::string Redactor::RequestBody(http::Ctx& c) const {
  if (c.BodySize() == 0) return {};
  const std::string_view content_type = c.ContentType();
  const std::string type = MediaType(content_type);
  // Handled before the size check, since the summary leaves out file contents: a large upload can
  // still show its fields.
  if (type == "multipart/form-data") return Multipart(c);
  const std::string_view body = c.Body();
  if (body.size() > limit_) return SizeNote(body.size(), content_type);
  if (type.ends_with("json")) {
    boost::system::error_code ec;
    json::value value = json::parse(body, ec);
    // Text that cannot be parsed cannot be searched for secret names, so only its size is kept.
    if (ec) return SizeNote(body.size(), content_type, "unreadable");
    return JsonText(std::move(value), body.size(), content_type);
  }
  if (type == "application/x-www-form-urlencoded") {
    json::object fields;
    for (const auto& [name, value] : http::ParseUrlEncoded(body)) AddField(fields, name, value);
    return JsonText(std::move(fields), body.size(), content_type);
  }
  if (type.ends_with("xml")) {
    try {
      json::object fields;
      for (const auto& [name, value] : api::ParseXmlFields(body)) AddField(fields, name, value);
      return JsonText(std::move(fields), body.size(), content_type);
    } catch (const std::exception&) {
      return SizeNote(body.size(), content_type, "unreadable");
    }
  }
  return SizeNote(body.size(), content_type);
}

std::string Redactor::Multipart(http::Ctx& c) const {
  const std::string_view content_type = c.ContentType();
  const uint64_t size = c.BodySize();
  try {
    // The handler has usually decoded the form already; the parts are read once per request.
    const http::Form& form = c.FormBody();
    json::object fields;
    for (const auto& [name, value] : form.values) AddField(fields, name, value);
    json::array files;
    // Files are described by name, type and size; their contents are never copied.
    for (const http::UploadedFile& file : form.files) {
      files.push_back(json::object{{"field", file.field},
                                   {"filename", file.filename},
                                   {"contentType", file.content_type},
                                   {"size", file.size}});
    }
    return JsonText(json::object{{"fields", std::move(fields)}, {"files", std::move(files)}}, size, content_type);
  } catch (const std::exception&) {
    return SizeNote(size, content_type, "unreadable");
  }
}

std::string Redactor::ResponseBody(std::string_view content_type, std::string_view body) const {
  if (body.empty()) return {};
  if (body.size() > limit_) return SizeNote(body.size(), content_type);
  const std::string type = MediaType(content_type);
  if (type.ends_with("json")) {
    boost::system::error_code ec;
    json::value value = json::parse(body, ec);
    if (ec) return SizeNote(body.size(), content_type, "unreadable");
    // The envelope's "code" is the reply's status, not a secret code: it is kept.
    json::object* envelope = value.if_object();
    // Only a top-level object with a boolean "success" and a numeric "code" counts as the
    // envelope. In {"success":true,"code":200,"data":{"code":"1234"}} the 200 stays and the inner
    // code is removed.
    const json::value* success = envelope ? envelope->if_contains("success") : nullptr;
    const json::value* code = envelope ? envelope->if_contains("code") : nullptr;
    if (success && success->is_bool() && code && code->is_number()) {
      for (auto& [key, field] : *envelope)
        if (key != "code") ScrubMember(key, field);
      // Another Scrub in JsonText would remove the "code" just spared, hence the flag.
      return JsonText(std::move(value), body.size(), content_type, /*scrubbed=*/true);
    }
    return JsonText(std::move(value), body.size(), content_type);
  }
  if (type.starts_with("text/")) return ValidUtf8(body);
  return SizeNote(body.size(), content_type);
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // NUL is valid UTF-8 but is sent to the replacement below, because PostgreSQL text columns
    // cannot hold it.
    if (c != 0 && c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t cp = 0;
    // The lead byte gives the number of bytes to follow and the first bits of the code point.
    // Stray continuation bytes, C0, C1 and anything above F4 leave `more` at 0 and so count as
    // invalid.
    if (c >= 0xC2 && c <= 0xDF) more = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, cp = c & 0x07;
    // The lead byte and all that follow it must still be there: with 2 bytes left and `more` at 2
    // the sequence is cut short.
    bool valid = more > 0 && s.size() - i > more;
    for (size_t k = 1; valid && k <= more; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if (valid && ((more == 2 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                  (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))))
      valid = false;
    if (!valid) {
      out += kReplacement;
      // Only one byte is skipped, so a good character after a broken lead byte survives: C3 41
      // gives the replacement and then "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, more + 1));
    i += more + 1;
  }
  return out;
}

}  // namespace middleware
