// What the audit trail keeps of a request and its reply: every secret removed and every text
// capped in size. Secrets are the fields the records mark secret, any field whose name says it
// holds a password, code, token, one-time password or secret (at any depth, in any spelling
// case), and the credential headers. Uploads and bodies over the size limit are kept as a note
// of their size, never their bytes.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/context.h"

namespace middleware {

class Redactor {
 public:
  // What stands in the place of a secret value.
  static constexpr std::string_view kRemoved = "[REDACTED]";
  // Texts (path, headers, bodies) longer than this are replaced by a note of their size.
  static constexpr size_t kDefaultLimit = 8192;

  // `secret_fields`: the keys the records mark secret.
  explicit Redactor(const std::vector<std::string>& secret_fields = {}, size_t limit = kDefaultLimit);

  // Whether a field (or header, or query key) of this name holds a secret. Case, '_' and '-'
  // do not matter: "refresh_token" and "refreshToken" are one name.
  bool IsSecret(std::string_view name) const;
  // Replaces the value of every secret field, at any depth, with kRemoved.
  void Scrub(boost::json::value& value) const;

  // The request target with the value of each secret query key replaced.
  std::string Target(std::string_view target) const;
  // The request headers as a JSON object, without Authorization, Cookie and any other header
  // that carries a credential.
  std::string Headers(const std::vector<std::pair<std::string_view, std::string_view>>& headers) const;
  // The request body: JSON, form and XML bodies as JSON with secrets removed; a multipart form
  // as its fields and, for each file, its name, type and size; anything else as a note.
  std::string RequestBody(http::Ctx& c) const;
  // A reply body: JSON with secrets removed, other text as it is, anything else as a note.
  std::string ResponseBody(std::string_view content_type, std::string_view body) const;

  // "[<size> bytes of <content type>]".
  static std::string SizeNote(size_t size, std::string_view content_type, std::string_view what = "");

 private:
  void ScrubMember(std::string_view key, boost::json::value& field) const;
  std::string Capped(std::string text, std::string_view content_type) const;
  std::string JsonText(boost::json::value value, size_t original_size, std::string_view content_type,
                       bool scrubbed = false) const;
  std::string Multipart(http::Ctx& c) const;

  std::unordered_set<std::string> secret_fields_;  // normalised names
  size_t limit_;
};

// `text` with every byte sequence that is not UTF-8, and every NUL, replaced by U+FFFD, so it
// can be stored in a text column.
std::string ValidUtf8(std::string_view text);

}  // namespace middleware
