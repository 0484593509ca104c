#include "platform/identity/identity.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/base64url.h"
#include "platform/base/transfer.h"
#include "platform/log/logger.h"

namespace identity {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReplyBytes = 1 << 20;
constexpr size_t kMaxTokenBytes = 16 * 1024;


// Wipes a buffer that held a password or token before it is released.
void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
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


std::optional<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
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
  add(reply);
  if (const json::value* errors = reply.if_contains("errors"); errors && errors->is_array())
    for (const json::value& error : errors->as_array())
      if (error.is_object()) add(error.as_object());
  return out;
}

std::optional<double> NumberField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double() && std::isfinite(v->as_double())) return v->as_double();
  return std::nullopt;
}

struct HttpResult {
  bool transport_ok = false;
  std::string transport_error;
  long status = 0;
  std::string body;
  std::string location;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxReplyBytes) return 0;  // aborts the transfer
  out->append(data, size * n);
  return size * n;
}

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Builds an RSA public key from the JWK's base64url modulus and exponent.
PkeyPtr RsaKeyFromJwk(const std::string& n64, const std::string& e64) {
  auto n_bytes = base::Base64UrlDecode(n64);
  auto e_bytes = base::Base64UrlDecode(e64);
  if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) return nullptr;
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes->data()), static_cast<int>(n_bytes->size()), nullptr);
  BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes->data()), static_cast<int>(e_bytes->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  if (!pkey) return nullptr;
  if (EVP_PKEY_get_bits(pkey) < 2048) {  // too weak to trust
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return PkeyPtr(pkey, EVP_PKEY_free);
}

bool VerifyRs256(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  const bool ok =
      EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

using KeySet = std::map<std::string, PkeyPtr, std::less<>>;

// Seconds since the epoch, as token claims count them.
double UnixNow() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Tokens that passed verification, by the SHA-256 of their text (the text itself is not
// kept), with their claims and expiry. An entry answers only while its token is current and
// the key set it was checked against is the one in use; the oldest entries go first when full.
class VerifiedTokens {
 public:
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

  explicit VerifiedTokens(size_t capacity) : capacity_(capacity) {}

  static Digest Hash(std::string_view token) {
    Digest digest;
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return digest;
  }

  std::shared_ptr<const json::object> Find(const Digest& digest, uint64_t key_generation, double now) const {
    if (capacity_ == 0) return nullptr;
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(digest);
    if (it == entries_.end() || it->second.key_generation != key_generation || it->second.exp <= now) return nullptr;
    return it->second.claims;
  }

  void Remember(const Digest& digest, std::shared_ptr<const json::object> claims, double exp, uint64_t key_generation,
                double now) {
    if (capacity_ == 0) return;
    std::unique_lock lock(mutex_);
    const uint64_t stamp = ++last_stamp_;
    entries_.insert_or_assign(digest, Entry{std::move(claims), exp, key_generation, stamp});
    order_.emplace_back(digest, stamp);
    // Drop from the oldest end what has expired, and what is over the bound. A queued stamp
    // that no longer matches its entry belongs to a replaced one and is skipped; the queue
    // itself stays within twice the bound.
    while (!order_.empty()) {
      const auto& [oldest, oldest_stamp] = order_.front();
      const auto it = entries_.find(oldest);
      const bool current = it != entries_.end() && it->second.stamp == oldest_stamp;
      if (current && it->second.exp > now && entries_.size() <= capacity_ && order_.size() <= 2 * capacity_) break;
      if (current) entries_.erase(it);
      order_.pop_front();
    }
  }

 private:
  struct Entry {
    std::shared_ptr<const json::object> claims;
    double exp = 0;
    uint64_t key_generation = 0;
    uint64_t stamp = 0;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  const size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Digest, Entry, DigestHash> entries_;
  std::deque<std::pair<Digest, uint64_t>> order_;  // insertion order, with each entry's stamp
  uint64_t last_stamp_ = 0;
};

}  // namespace

namespace {
// Whether `claims` name `client_id` as the authorised party or as (one of) the audience.
bool IssuedTo(const json::object& claims, std::string_view client_id) {
  if (client_id.empty()) return false;
  if (StringField(claims, "azp") == client_id) return true;
  const json::value* aud = claims.if_contains("aud");
  if (!aud) return false;
  if (aud->is_string()) return aud->get_string() == client_id;
  if (aud->is_array())
    for (const json::value& v : aud->get_array())
      if (v.is_string() && v.get_string() == client_id) return true;
  return false;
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

  // Signing keys by kid. Readers take a snapshot; one fetch at a time.
  mutable std::shared_mutex keys_mutex;
  mutable std::shared_ptr<const KeySet> keys = std::make_shared<KeySet>();
  mutable std::mutex fetch_mutex;
  mutable std::optional<Clock::time_point> last_fetch;
  // Counts replacements of the key set: a remembered token answers only under the set it
  // was verified with.
  mutable std::atomic<uint64_t> key_generation{0};
  mutable std::unique_ptr<VerifiedTokens> verified;

  HttpResult Send(const char* method, const std::string& url, const std::vector<std::string>& headers,
                  const std::string* body) const;
  // Send for the calls an outage must not pass off as a refusal: a server that cannot be
  // reached or answers 5xx throws base::PeerUnavailable.
  HttpResult Call(const char* method, const std::string& url, const std::vector<std::string>& headers,
                  const std::string* body) const;
  HttpResult TokenRequest(std::vector<std::pair<std::string, std::string>> fields) const;
  std::string AdminToken() const;
  void Warn(std::string_view what, const HttpResult& r) const;

  std::shared_ptr<const KeySet> Snapshot() const {
    std::shared_lock lock(keys_mutex);
    return keys;
  }
  PkeyPtr FindKey(const std::string& kid) const;
  std::optional<KeySet> FetchKeys() const;
};

HttpResult KeycloakConfig::Impl::Send(const char* method, const std::string& url,
                                      const std::vector<std::string>& headers, const std::string* body) const {
  HttpResult result;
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
  list = curl_slist_append(list, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (std::string_view(method) == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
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
    Wipe(form);
    for (auto& field : fields) Wipe(field.second);
    throw;
  }
  Wipe(form);
  for (auto& field : fields) Wipe(field.second);
  return r;
}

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
  if (r.transport_ok && r.status != 200) Warn("administrative sign-in refused", r);
  auto record = TokenRecord(r);
  if (!record) throw IdentityError(std::string(kAdminSignInFailed));
  return StringField(*record, "access_token");
}

std::optional<KeySet> KeycloakConfig::Impl::FetchKeys() const {
  HttpResult r = Send("GET", certs_url, {}, nullptr);
  if (!r.transport_ok || r.status != 200) {
    Warn("cannot read the realm's signing keys", r);
    return std::nullopt;
  }
  auto document = ParseObject(r.body);
  const json::value* list = document ? document->if_contains("keys") : nullptr;
  if (!list || !list->is_array()) {
    logging::Default().Warn().Str("url", certs_url).Msg("the realm's key set is not a JWKS document");
    return std::nullopt;
  }
  KeySet set;
  for (const json::value& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    const json::object& jwk = entry.as_object();
    const std::string kid = StringField(jwk, "kid");
    const std::string alg = StringField(jwk, "alg");
    if (kid.empty() || StringField(jwk, "kty") != "RSA" || StringField(jwk, "use") != "sig" ||
        (!alg.empty() && alg != "RS256"))
      continue;
    if (auto key = RsaKeyFromJwk(StringField(jwk, "n"), StringField(jwk, "e"))) set[kid] = std::move(key);
  }
  return set;
}

PkeyPtr KeycloakConfig::Impl::FindKey(const std::string& kid) const {
  if (auto snapshot = Snapshot(); snapshot->contains(kid)) return snapshot->find(kid)->second;
  // An unknown kid: the realm may have rotated its keys. One fetch at a time, and not more
  // often than the refetch interval, so forged kids cannot make us hammer the server.
  std::lock_guard fetch_lock(fetch_mutex);
  if (auto snapshot = Snapshot(); snapshot->contains(kid)) return snapshot->find(kid)->second;
  const auto now = Clock::now();
  if (last_fetch && now - *last_fetch < options.keys_refetch_interval) return nullptr;
  last_fetch = now;
  auto fetched = FetchKeys();
  if (!fetched) return nullptr;
  auto fresh = std::make_shared<const KeySet>(std::move(*fetched));
  {
    std::unique_lock lock(keys_mutex);
    keys = fresh;
  }
  key_generation.fetch_add(1, std::memory_order_acq_rel);
  auto it = fresh->find(kid);
  return it == fresh->end() ? nullptr : it->second;
}

KeycloakConfig::KeycloakConfig(config::KeycloakSettings settings, Options options)
    : impl_(std::make_shared<Impl>()) {
  base::PreparePeerTransfers();
  impl_->settings = std::move(settings);
  impl_->options = std::move(options);
  impl_->verified = std::make_unique<VerifiedTokens>(impl_->options.verified_tokens);
  std::string base = impl_->settings.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  impl_->base = base;
  const std::string& realm = impl_->settings.realm;
  impl_->issuer = base + "/realms/" + realm;
  impl_->token_url = base + "/realms/" + Escape(realm) + "/protocol/openid-connect/token";
  impl_->certs_url = base + "/realms/" + Escape(realm) + "/protocol/openid-connect/certs";
  impl_->users_url = base + "/admin/realms/" + Escape(realm) + "/users";
}

const std::string& KeycloakConfig::Issuer() const { return impl_->issuer; }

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
  location = location.substr(0, location.find_first_of("?#"));
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  const std::string id = Unescape(location.substr(location.find_last_of('/') + 1));
  if (!r.transport_ok || r.status != 201 || id.empty() || location.find('/') == std::string_view::npos) {
    impl_->Warn("identity server refused to create an account", r);
    Wipe(token);
    throw IdentityError(std::string(kCreateUserFailed));
  }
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
  if (user_id.empty()) throw IdentityError("User not found");
  std::string token = impl_->AdminToken();
  HttpResult r = impl_->Call("DELETE", impl_->users_url + "/" + Escape(user_id),
                             {"Authorization: Bearer " + token}, nullptr);
  Wipe(token);
  if (r.transport_ok && (r.status == 204 || r.status == 200)) return;
  impl_->Warn("identity server refused to remove an account", r);
  throw IdentityError(ServerError(r));
}

json::object KeycloakConfig::VerifyToken(std::string_view token) const {
  auto refuse = [](const char* why) { return IdentityError(std::string("invalid token: ") + why); };
  if (token.empty() || token.size() > kMaxTokenBytes) throw refuse("malformed");
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) throw refuse("malformed");

  // Read before the key lookup: a key set replaced meanwhile leaves what this call remembers
  // unused.
  const uint64_t key_generation = impl_->key_generation.load(std::memory_order_acquire);
  const VerifiedTokens::Digest digest = VerifiedTokens::Hash(token);
  if (auto known = impl_->verified->Find(digest, key_generation, UnixNow())) return *known;

  const auto header_text = base::Base64UrlDecode(token.substr(0, dot1));
  const auto payload_text = base::Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = base::Base64UrlDecode(token.substr(dot2 + 1));
  if (!header_text || !payload_text || !signature || signature->empty()) throw refuse("malformed");
  const auto header = ParseObject(*header_text);
  if (!header) throw refuse("malformed");

  // Only the realm's RS256 keys are trusted; "none", HS* and anything else are refused before
  // any key is looked at, and so are extensions we do not understand.
  if (StringField(*header, "alg") != "RS256") throw refuse("unsupported algorithm");
  if (header->contains("crit")) throw refuse("unsupported header");
  const std::string kid = StringField(*header, "kid");
  if (kid.empty()) throw refuse("no key id");
  PkeyPtr key = impl_->FindKey(kid);
  if (!key) throw refuse("unknown signing key");
  if (!VerifyRs256(key.get(), token.substr(0, dot2), *signature)) throw refuse("bad signature");

  auto claims = ParseObject(*payload_text);
  if (!claims) throw refuse("malformed");
  if (StringField(*claims, "iss") != impl_->issuer) throw refuse("wrong issuer");
  // Another client of the same realm must not reach us with its tokens: the token names our
  // client as the one it was issued to (azp) or among its audience (aud).
  if (!IssuedTo(*claims, impl_->settings.client_id)) throw refuse("issued to another client");
  const double now = UnixNow();
  const auto exp = NumberField(*claims, "exp");
  if (!exp || *exp <= now) throw refuse("expired");
  if (const auto nbf = NumberField(*claims, "nbf"); nbf && *nbf > now) throw refuse("not yet valid");
  // ID and refresh tokens of the realm are not access tokens.
  if (const json::value* typ = claims->if_contains("typ"); typ && !(typ->is_string() && typ->as_string() == "Bearer"))
    throw refuse("not an access token");
  auto verified = std::make_shared<const json::object>(std::move(*claims));
  impl_->verified->Remember(digest, verified, *exp, key_generation, now);
  return *verified;
}

}  // namespace identity
