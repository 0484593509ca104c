#include "platform/identity/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/base/base64url.h"
#include "platform/identity/claims.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"

namespace identity {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxTokenBytes = 16 * 1024;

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

struct TokenVerifier::State {
  State(Realm realm, std::function<std::optional<std::string>()> fetch_keys)
      : realm(std::move(realm)), fetch_keys(std::move(fetch_keys)), verified(this->realm.remembered_tokens) {}

  std::shared_ptr<const KeySet> Snapshot() const {
    std::shared_lock lock(keys_mutex);
    return keys;
  }
  PkeyPtr FindKey(const std::string& kid) const;
  std::optional<KeySet> FetchKeys() const;

  const Realm realm;
  const std::function<std::optional<std::string>()> fetch_keys;
  // Signing keys by kid. Readers take a snapshot; one fetch at a time.
  mutable std::shared_mutex keys_mutex;
  mutable std::shared_ptr<const KeySet> keys = std::make_shared<KeySet>();
  mutable std::mutex fetch_mutex;
  mutable std::optional<Clock::time_point> last_fetch;
  // Counts replacements of the key set: a remembered token answers only under the set it
  // was verified with.
  mutable std::atomic<uint64_t> key_generation{0};
  mutable VerifiedTokens verified;
};

TokenVerifier::TokenVerifier(Realm realm, std::function<std::optional<std::string>()> fetch_keys)
    : state_(std::make_unique<State>(std::move(realm), std::move(fetch_keys))) {}

TokenVerifier::~TokenVerifier() = default;

std::optional<KeySet> TokenVerifier::State::FetchKeys() const {
  const std::optional<std::string> text = fetch_keys();
  if (!text) return std::nullopt;
  auto document = ParseObject(*text);
  const json::value* list = document ? document->if_contains("keys") : nullptr;
  if (!list || !list->is_array()) {
    logging::Default().Warn().Str("url", realm.keys_url).Msg("the realm's key set is not a JWKS document");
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

PkeyPtr TokenVerifier::State::FindKey(const std::string& kid) const {
  if (auto snapshot = Snapshot(); snapshot->contains(kid)) return snapshot->find(kid)->second;
  // An unknown kid: the realm may have rotated its keys. One fetch at a time, and not more
  // often than the refetch interval, so forged kids cannot make us hammer the server.
  std::lock_guard fetch_lock(fetch_mutex);
  if (auto snapshot = Snapshot(); snapshot->contains(kid)) return snapshot->find(kid)->second;
  const auto now = Clock::now();
  if (last_fetch && now - *last_fetch < realm.keys_refetch_interval) return nullptr;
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

json::object TokenVerifier::Verify(std::string_view token) const {
  auto refuse = [](const char* why) { return IdentityError(std::string("invalid token: ") + why); };
  if (token.empty() || token.size() > kMaxTokenBytes) throw refuse("malformed");
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) throw refuse("malformed");

  // Read before the key lookup: a key set replaced meanwhile leaves what this call remembers
  // unused.
  const uint64_t key_generation = state_->key_generation.load(std::memory_order_acquire);
  const VerifiedTokens::Digest digest = VerifiedTokens::Hash(token);
  if (auto known = state_->verified.Find(digest, key_generation, UnixNow())) return *known;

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
  PkeyPtr key = state_->FindKey(kid);
  if (!key) throw refuse("unknown signing key");
  if (!VerifyRs256(key.get(), token.substr(0, dot2), *signature)) throw refuse("bad signature");

  auto claims = ParseObject(*payload_text);
  if (!claims) throw refuse("malformed");
  if (StringField(*claims, "iss") != state_->realm.issuer) throw refuse("wrong issuer");
  // Another client of the same realm must not reach us with its tokens: the token names our
  // client as the one it was issued to (azp) or among its audience (aud).
  if (!IssuedTo(*claims, state_->realm.client_id)) throw refuse("issued to another client");
  const double now = UnixNow();
  const auto exp = NumberField(*claims, "exp");
  if (!exp || *exp <= now) throw refuse("expired");
  if (const auto nbf = NumberField(*claims, "nbf"); nbf && *nbf > now) throw refuse("not yet valid");
  // ID and refresh tokens of the realm are not access tokens.
  if (const json::value* typ = claims->if_contains("typ"); typ && !(typ->is_string() && typ->as_string() == "Bearer"))
    throw refuse("not an access token");
  auto verified = std::make_shared<const json::object>(std::move(*claims));
  state_->verified.Remember(digest, verified, *exp, key_generation, now);
  return *verified;
}

}  // namespace identity
