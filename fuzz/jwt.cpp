// JWT parsing and checking: access tokens as the identity client checks them
// (identity::KeycloakConfig::VerifyToken, against a realm key set served from this process) and
// tokens read without a check (users::ParseJWTToken).
//
// Input: one byte choosing the mode, then
//   0: a whole token, which must never be accepted (it bears no signature of the realm's key);
//   1: a header and a payload (JSON text, separated by a newline), signed with the realm's key;
//   2: a payload under the realm's usual header, signed with its key.
// In payloads, "$ISS" stands for the realm's issuer and "$EXP" for an instant an hour ahead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "platform/base/base64url.h"
#include "fuzz.h"
#include "modules/users/paseto.h"
#include "modules/users/tokens.h"
#include "platform/identity/identity.h"

namespace {

using base::Base64UrlEncode;

std::string BigNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) fuzz::Fault("cannot read the RSA key");
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(n);
  return bytes;
}

// The realm: its signing key, and a loopback server answering every request with its key set.
struct Realm {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  int listener = -1;
  uint16_t port = 0;
  std::string reply;

  Realm() {
    if (!key) fuzz::Fault("cannot make an RSA key");
    boost::json::object jwk{{"kid", "fuzz"}, {"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"},
                            {"n", Base64UrlEncode(BigNumber(key, OSSL_PKEY_PARAM_RSA_N))},
                            {"e", Base64UrlEncode(BigNumber(key, OSSL_PKEY_PARAM_RSA_E))}};
    const std::string body = boost::json::serialize(boost::json::object{{"keys", boost::json::array{jwk}}});
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fuzz::Fault("cannot listen on loopback");
    port = ntohs(address.sin_port);
    std::thread([this] {
      for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        for (size_t sent = 0; sent < reply.size();) {
          const ssize_t n = write(client, reply.data() + sent, reply.size() - sent);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        close(client);
      }
    }).detach();
  }

  std::string Sign(std::string_view signed_part) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    std::string signature;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1) {
      signature.resize(length);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1)
        signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    if (signature.empty()) fuzz::Fault("cannot sign");
    return signature;
  }
};

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Checks `token` as a request's bearer token is checked; true when it is accepted.
bool Verify(const identity::KeycloakConfig& realm, std::string_view token) {
  try {
    const boost::json::object claims = realm.VerifyToken(token);
    // Whatever was accepted names this realm and has not expired.
    const boost::json::value* iss = claims.if_contains("iss");
    if (!iss || !iss->is_string() || iss->get_string() != realm.Issuer()) fuzz::Fault("accepted another issuer", token);
    if (!claims.contains("exp")) fuzz::Fault("accepted a token without expiry", token);
    return true;
  } catch (const identity::IdentityError&) {
    return false;
  }
}

void ReadUnchecked(std::string_view token) {
  try {
    users::ParseJWTToken(token);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  static const Realm realm;
  static const identity::KeycloakConfig keycloak(
      config::KeycloakSettings{.endpoint = "http://127.0.0.1:" + std::to_string(realm.port), .realm = "fuzz"},
      identity::Options{.connect_timeout = std::chrono::milliseconds(2000),
                        .timeout = std::chrono::milliseconds(5000),
                        .keys_refetch_interval = std::chrono::hours(24)});
  static const std::string expiry = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600);

  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 3;
  if (mode == 0) {
    const std::string_view token = in.Rest();
    ReadUnchecked(token);
    if (Verify(keycloak, token)) fuzz::Fault("accepted a token the realm did not sign", token);
    return 0;
  }
  const std::string header =
      mode == 1 ? std::string(in.Until("\n")) : std::string(R"({"alg":"RS256","typ":"JWT","kid":"fuzz"})");
  const std::string payload = Replace(Replace(std::string(in.Rest()), "$ISS", keycloak.Issuer()), "$EXP", expiry);
  const std::string signed_part = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  const std::string token = signed_part + "." + Base64UrlEncode(realm.Sign(signed_part));
  ReadUnchecked(token);
  Verify(keycloak, token);
  return 0;
}
