// SHA-256 taken over bytes that come in pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
 public:
  Sha256();  // throws std::runtime_error when the digest cannot be set up
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view bytes);
  // The digest of everything given, as lowercase hex; the digest is done with afterwards.
  std::string HexDigest();

  // The digest of `bytes` at once.
  static std::string Hex(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
