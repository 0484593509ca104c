// Access tokens of the realm checked here, without a call to the identity server: an RS256
// signature by one of the realm's published keys (fetched again when a token names a key not
// seen yet, at most once per refetch interval, so forged key ids cannot make us hammer the
// server), the issuer, the client it was issued to, its times and its type. A token that passed
// is remembered by its digest until it expires or the key set changes.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace identity {

class TokenVerifier {
 public:
  struct Realm {
    std::string issuer;     // what a token's iss must be
    std::string client_id;  // what its azp or aud must name
    std::string keys_url;   // where the keys are published, for the log
    std::chrono::milliseconds keys_refetch_interval{std::chrono::seconds(10)};
    size_t remembered_tokens = 4096;  // 0 remembers none
  };
  // `fetch_keys` gives the realm's key set (a JWKS document), or nothing when it cannot be read
  // (having said why in the log).
  TokenVerifier(Realm realm, std::function<std::optional<std::string>()> fetch_keys);
  ~TokenVerifier();

  // The token's claims; throws IdentityError "invalid token: <why>" when it does not pass.
  boost::json::object Verify(std::string_view token) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace identity
