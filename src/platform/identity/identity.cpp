/*
 * Turns account operations into HTTP requests to the identity server, and its replies into token
 * records, account ids or exceptions. Sign-in, refresh and administration go through Call, which
 * raises an outage as base::PeerUnavailable and leaves refusals to its caller; the signing-key
 * fetch uses Send directly and reports failure as no value. Creating, updating and deleting a user
 * each begin with a fresh administrative token from AdminToken. Warn reads the reply body, so it
 * has to run before that body is wiped.
 */
#include "platform/identity/identity.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cctype>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/identity/claims.h"
#include "platform/identity/verifier.h"
#include "platform/base/transfer.h"
#include "platform/log/logger.h"

namespace identity {
namespace {

namespace json = boost::json;

// 1 << 20 is 1,048,576 bytes; a reply of exactly that size still passes.
constexpr size_t kMaxReplyBytes = 1 << 20;


// Wipes a buffer that held a password or token before it is released.
void Wipe(std::string& text) {
  // The cleanse must come before clear(), which sets the length to zero but leaves the old bytes
  // in the buffer. OPENSSL_cleanse is used because the optimiser may drop a plain overwrite.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Percent-encodes a form value or a single path segment, so that its content cannot end the field
// or segment early. A space becomes %20, a plus %2B, and a slash (0x2F: high half 2, low half 15)
// becomes %2F.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned because a negative char is not valid input for isalnum and would
  // give a negative index into kHex after the shift.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

// Reverses Escape for the account id CreateUser finds in a URL. A % without two hex digits after
// it is copied as it stands: "a%2Db" gives "a-b", while "50%" and "%zz" stay unchanged. The digit
// check also keeps stoi from throwing.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Printable ASCII without spaces: what a bearer token may hold in a header.
bool IsHeaderSafeToken(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char ch : token)
    if (ch <= 0x20 || ch >= 0x7f) return false;
  return true;
}


// What a refused user profile names: each field with the server's error key, in its order
// ("firstName: error-person-name-invalid-character"), from one error representation or several
// under "errors". The values the server echoes back ("params") are left out.
std::string ProfileRefusal(const json::object& reply) {
  std::string out;
  const auto add = [&out](const json::object& error) {
    const std::string field = StringField(error, "field");
    const std::string message = StringField(error, "errorMessage");
    if (field.empty() || message.empty()) return;
    if (!out.empty()) out += ", ";
    out += field + ": " + message;
  };
  // The reply itself is tried as a single error first. One that only carries an "errors" list has
  // no field and message at its top level, so this call then adds nothing.
  add(reply);
  if (const json::value* errors = reply.if_contains("errors"); errors && errors->is_array())
    for (const json::value& error : errors->as_array())
      if (error.is_object()) add(error.as_object());
  return out;
}

// Outcome of one exchange. The status means something only when transport_ok is true, and
// transport_error only when it is false; after a failed transfer the body may hold the part that
// had arrived.
struct HttpResult {
  bool transport_ok = false;
  std::string transport_error;
  long status = 0;
  std::string body;
  std::string location;
};

// libcurl calls this for each chunk and treats a return value other than the chunk's size as a
// write error. An oversized reply therefore ends as a transport failure, which Call reports as an
// outage, not as a truncated body.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxReplyBytes) return 0;  // aborts the transfer
  out->append(data, size * n);
  return size * n;
}

}  // namespace

struct KeycloakConfig::Impl {
  config::KeycloakSettings settings;
  Options options;
  std::string base;  // endpoint without a trailing slash
  std::string issuer;
  std::string token_url;
  std::string certs_url;
  std::string users_url;

  // Its key-fetching callback holds a plain pointer to this Impl, so the verifier must not outlive
  // it; owning it here ensures that.
  std::unique_ptr<TokenVerifier> verifier;

  HttpResult Send(const char* method, const std::string& url, const std::vector<std::string>& headers,
                  const std::string* body) const;
  // Send for the calls an outage must not pass off as a refusal: a server that cannot be
  // reached or answers 5xx throws base::PeerUnavailable.
  HttpResult Call(const char* method, const std::string& url, const std::vector<std::string>& headers,
                  const std::string* body) const;
  HttpResult TokenRequest(std::vector<std::pair<std::string, std::string>> fields) const;
  std::string AdminToken() const;
  void Warn(std::string_view what, const HttpResult& r) const;

};

HttpResult KeycloakConfig::Impl::Send(const char* method, const std::string& url,
                                      const std::vector<std::string>& headers, const std::string* body) const {
  HttpResult result;
  // Declared before the handle, so the buffer is destroyed after it; starting it with a zero lets
  // the failure branch tell whether a detailed message was written.
  char error[CURL_ERROR_SIZE] = {0};
  const base::CurlHandle handle = base::NewPeerHandle(
      {.ca_file = options.ca_file,
       .connect_timeout_ms = static_cast<long>(options.connect_timeout.count()),
       .timeout_ms = static_cast<long>(options.timeout.count())},
      error);
  CURL* curl = handle.get();
  if (!curl) {
    result.transport_error = "cannot create an HTTP client";
    return result;
  }
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  // A header name with nothing after the colon removes the header libcurl would add itself, here
  // "Expect: 100-continue", which can hold back a larger body while waiting for the server's
  // go-ahead.
  list = curl_slist_append(list, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Sets just the method word. The body options below would otherwise make the request a POST, so
  // this is what turns a request with a body into a PUT, and one without into a DELETE.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (body) {
    // libcurl does not copy this data: the caller's string must stay unchanged until the transfer
    // ends. The explicit size saves it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (std::string_view(method) == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // A redirect comes back as its 3xx status, which the callers treat as a refusal since they
  // accept only particular 2xx codes; credentials are not carried on to another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);

  const CURLcode code = base::Perform(curl);
  if (code == CURLE_OK) {
    result.transport_ok = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_header* location = nullptr;
    if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location)
      result.location = location->value;
  } else {
    result.transport_error = error[0] ? error : curl_easy_strerror(code);
  }
  // The handle only refers to the list, so it can be freed only once the transfer is over.
  curl_slist_free_all(list);
  return result;
}

void KeycloakConfig::Impl::Warn(std::string_view what, const HttpResult& r) const {
  auto event = logging::Default().Warn();
  if (!r.transport_ok) {
    event.Err(r.transport_error);
  } else {
    event.Int("status", r.status);
    if (auto reply = ParseObject(r.body)) {
      // Error texts of the server ("User exists with same username") and the fields of a
      // refused profile; never request data.
      for (const char* key : {"errorMessage", "error", "error_description"})
        if (auto text = StringField(*reply, key); !text.empty()) event.Str(key, text);
      if (auto fields = ProfileRefusal(*reply); !fields.empty()) event.Str("fields", fields);
    }
  }
  event.Msg(what);
}

// Takes the fields by value, so it has its own copies to wipe. The pairs are joined as
// "grant_type=password&username=a%20b&client_id=..."; keys are literals from this file and go in
// unescaped.
HttpResult KeycloakConfig::Impl::TokenRequest(std::vector<std::pair<std::string, std::string>> fields) const {
  fields.emplace_back("client_id", settings.client_id);
  fields.emplace_back("client_secret", settings.client_secret);
  std::string form;
  for (const auto& [key, value] : fields) {
    if (!form.empty()) form += '&';
    form += key + '=' + Escape(value);
  }
  HttpResult r;
  try {
    r = Call("POST", token_url, {"Content-Type: application/x-www-form-urlencoded"}, &form);
  } catch (...) {
    // The form is wiped only after Call has ended, because libcurl reads it in place; the catch
    // repeats the wiping for an outage.
    Wipe(form);
    for (auto& field : fields) Wipe(field.second);
    throw;
  }
  Wipe(form);
  for (auto& field : fields) Wipe(field.second);
  return r;
}

// Separates an outage from an answer: a 401 or 409 is returned for the caller to judge, while a
// 503 or a failed transfer is logged and thrown. Callers thus get back only results with
// transport_ok set and a status below 500.
HttpResult KeycloakConfig::Impl::Call(const char* method, const std::string& url,
                                      const std::vector<std::string>& headers, const std::string* body) const {
  HttpResult r = Send(method, url, headers, body);
  if (r.transport_ok && r.status < 500) return r;
  Warn("identity server unavailable", r);
  Wipe(r.body);
  throw base::PeerUnavailable(std::string(kUnavailable));
}

// The token record of a successful grant, or nothing.
static std::optional<json::object> TokenRecord(HttpResult& r) {
  std::optional<json::object> record;
  if (r.transport_ok && r.status == 200) {
    record = ParseObject(r.body);
    // A 200 reply without a usable access_token counts as a failed grant, so callers can rely on
    // the field being there.
    if (record && StringField(*record, "access_token").empty()) record.reset();
  }
  Wipe(r.body);
  return record;
}

std::string KeycloakConfig::Impl::AdminToken() const {
  HttpResult r = TokenRequest({{"grant_type", "password"},
                               {"username", settings.admin_username},
                               {"password", settings.admin_password},
                               {"scope", "openid"}});
  // Logged before TokenRecord, which wipes the body holding the server's error text.
  if (r.transport_ok && r.status != 200) Warn("administrative sign-in refused", r);
  auto record = TokenRecord(r);
  if (!record) throw IdentityError(std::string(kAdminSignInFailed));
  return StringField(*record, "access_token");
}

KeycloakConfig::KeycloakConfig(config::KeycloakSettings settings, Options options)
    : impl_(std::make_shared<Impl>()) {
  base::PreparePeerTransfers();
  impl_->settings = std::move(settings);
  impl_->options = std::move(options);
  std::string base = impl_->settings.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  impl_->base = base;
  const std::string& realm = impl_->settings.realm;
  // The issuer keeps the realm as configured because the verifier compares it literally with the
  // token's "iss" claim, while the URLs need it escaped: "my realm" stays so here and becomes
  // "my%20realm" below.
  impl_->issuer = base + "/realms/" + realm;
  impl_->token_url = base + "/realms/" + Escape(realm) + "/protocol/openid-connect/token";
  impl_->certs_url = base + "/realms/" + Escape(realm) + "/protocol/openid-connect/certs";
  impl_->users_url = base + "/admin/realms/" + Escape(realm) + "/users";
  // Built last, since it copies the issuer, client id and key address set above. The callback
  // captures a plain pointer; a shared one would make Impl keep itself alive.
  impl_->verifier = std::make_unique<TokenVerifier>(
      TokenVerifier::Realm{.issuer = impl_->issuer,
                           .client_id = impl_->settings.client_id,
                           .keys_url = impl_->certs_url,
                           .keys_refetch_interval = impl_->options.keys_refetch_interval,
                           .remembered_tokens = impl_->options.verified_tokens},
      [self = impl_.get()]() -> std::optional<std::string> {
        // Send rather than Call: an unreachable server gives the verifier no keys, and the token
        // is refused, instead of an outage being thrown out of VerifyToken.
        HttpResult r = self->Send("GET", self->certs_url, {}, nullptr);
        if (!r.transport_ok || r.status != 200) {
          self->Warn("cannot read the realm's signing keys", r);
          return std::nullopt;
        }
        return std::move(r.body);
      });
}

const std::string& KeycloakConfig::Issuer() const { return impl_->issuer; }

// Empty credentials are refused without a request. A refusal becomes kInvalidCredentials, while an
// outage passes through as base::PeerUnavailable from Call.
json::object KeycloakConfig::Login(const std::string& username, const std::string& password) const {
  if (username.empty() || password.empty()) throw IdentityError(std::string(kInvalidCredentials));
  HttpResult r = impl_->TokenRequest(
      {{"grant_type", "password"}, {"username", username}, {"password", password}, {"scope", "openid"}});
  auto record = TokenRecord(r);
  if (!record) throw IdentityError(std::string(kInvalidCredentials));
  return std::move(*record);
}

json::object KeycloakConfig::RefreshToken(const std::string& refresh_token) const {
  if (refresh_token.empty()) throw IdentityError(std::string(kInvalidCredentials));
  HttpResult r = impl_->TokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  auto record = TokenRecord(r);
  if (!record) throw IdentityError(std::string(kInvalidCredentials));
  return std::move(*record);
}

std::string KeycloakConfig::CreateUser(const std::string& fullname, const std::string& email,
                                       const std::string& username, const std::string& password) const {
  std::string token = impl_->AdminToken();
  json::object user{{"username", username},
                    {"email", email},
                    {"firstName", fullname},
                    {"lastName", fullname},
                    {"enabled", true},
                    {"emailVerified", false},
                    {"groups", json::array{json::string(impl_->settings.group)}}};
  const std::string body = json::serialize(user);
  HttpResult r = impl_->Call("POST", impl_->users_url,
                             {"Authorization: Bearer " + token, "Content-Type: application/json"}, &body);
  // The new account's id is the last path segment of the reply's Location.
  std::string_view location = r.location;
  // Cuts the query or fragment and then trailing slashes: "/users/ab%2D1/?x=1" becomes
  // "/users/ab%2D1", whose last segment decodes to "ab-1".
  location = location.substr(0, location.find_first_of("?#"));
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  const std::string id = Unescape(location.substr(location.find_last_of('/') + 1));
  // Without any slash find_last_of gives npos, and adding 1 wraps to 0, so the whole text would
  // pass as the id; the last condition refuses that case.
  if (!r.transport_ok || r.status != 201 || id.empty() || location.find('/') == std::string_view::npos) {
    impl_->Warn("identity server refused to create an account", r);
    Wipe(token);
    throw IdentityError(std::string(kCreateUserFailed));
  }
  // The password is set by a second request. If it fails, the exception reaches the caller but the
  // new account stays on the server.
  try {
    SetPassword(token, id, password);
  } catch (...) {
    Wipe(token);
    throw;
  }
  Wipe(token);
  return id;
}

// The server's own reason for a refused administrative call.
static std::string ServerError(const HttpResult& r) {
  // Field errors come first because they name what to correct, then the server's general texts;
  // with neither, the result is a line such as "identity server answered 409".
  if (!r.transport_ok) return r.transport_error;
  if (auto reply = ParseObject(r.body)) {
    if (auto fields = ProfileRefusal(*reply); !fields.empty()) return fields;
    for (const char* key : {"errorMessage", "error_description", "error"})
      if (auto text = StringField(*reply, key); !text.empty()) return text;
  }
  return "identity server answered " + std::to_string(r.status);
}

void KeycloakConfig::UpdateUser(const std::string& user_id, const std::string& fullname,
                                const std::string& email) const {
  if (user_id.empty()) throw IdentityError("User not found");
  std::string token = impl_->AdminToken();
  const std::string url = impl_->users_url + "/" + Escape(user_id);
  const std::vector<std::string> headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  // Newer servers replace the whole profile on PUT (what is left out is cleared), so the
  // account is read first and written back with only the names and the e-mail changed; its
  // username and enabled state go back as the server holds them.
  HttpResult current = impl_->Call("GET", url, headers, nullptr);
  std::optional<json::object> account;
  if (current.transport_ok && current.status == 200) account = ParseObject(current.body);
  if (!account) {
    impl_->Warn("identity server refused to read an account", current);
    Wipe(token);
    // A 200 whose body is not a JSON object has no server error to quote, hence the fixed text.
    throw IdentityError(current.transport_ok && current.status == 200 ? "unreadable account" : ServerError(current));
  }
  (*account)["firstName"] = fullname;
  (*account)["lastName"] = fullname;
  (*account)["email"] = email;
  const std::string body = json::serialize(*account);
  HttpResult r = impl_->Call("PUT", url, headers, &body);
  Wipe(token);
  if (r.transport_ok && (r.status == 204 || r.status == 200)) return;
  impl_->Warn("identity server refused to update an account", r);
  throw IdentityError(ServerError(r));
}

void KeycloakConfig::SetPassword(const std::string& bearer_token, const std::string& user_id,
                                 const std::string& password) const {
  // The token goes into a header line, where a line break would start another header, so anything
  // but printable ASCII without spaces is refused before the request is built.
  if (user_id.empty() || password.empty() || !IsHeaderSafeToken(bearer_token))
    throw IdentityError(std::string(kSetPasswordFailed));
  std::string body =
      json::serialize(json::object{{"type", "password"}, {"value", password}, {"temporary", false}});
  std::string auth = "Authorization: Bearer " + bearer_token;
  HttpResult r = impl_->Call("PUT", impl_->users_url + "/" + Escape(user_id) + "/reset-password",
                             {auth, "Content-Type: application/json"}, &body);
  Wipe(body);
  Wipe(auth);
  if (r.transport_ok && (r.status == 204 || r.status == 200)) return;
  impl_->Warn("identity server refused to set a password", r);
  throw IdentityError(std::string(kSetPasswordFailed));
}

void KeycloakConfig::SetPasswordWithoutToken(const std::string& user_id, const std::string& password) const {
  std::string token = impl_->AdminToken();
  try {
    SetPassword(token, user_id, password);
  } catch (...) {
    Wipe(token);
    throw;
  }
  Wipe(token);
}

void KeycloakConfig::DeleteUser(const std::string& user_id) const {
  // An empty id would leave the URL pointing at the users collection instead of one account.
  if (user_id.empty()) throw IdentityError("User not found");
  std::string token = impl_->AdminToken();
  HttpResult r = impl_->Call("DELETE", impl_->users_url + "/" + Escape(user_id),
                             {"Authorization: Bearer " + token}, nullptr);
  Wipe(token);
  if (r.transport_ok && (r.status == 204 || r.status == 200)) return;
  impl_->Warn("identity server refused to remove an account", r);
  throw IdentityError(ServerError(r));
}

// Usually needs no request; an unknown key id can make the verifier fetch the realm's keys through
// the callback set in the constructor.
json::object KeycloakConfig::VerifyToken(std::string_view token) const { return impl_->verifier->Verify(token); }

}  // namespace identity
