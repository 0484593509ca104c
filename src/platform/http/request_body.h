// A request body read as it arrives, so that no body is ever held whole in memory unless it is
// small. A multipart/form-data body is decoded on the way: its text fields are kept, and the
// bytes of its files go to a spool (a staging file of the request's own), each file told where
// its bytes lie and their SHA-256, taken as they passed. Any other body is kept in memory up to kInMemoryBody bytes; past that, what came
// and what follows goes to the spool, and the body is read back as a view mapped from it.
//
// Spool bytes gather in memory and are written by Flush(), which the server runs where a wait on
// the disk harms no one, once kSpoolBatch bytes wait and when the body ends.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/sha256.h"
#include "platform/base/staging.h"
#include "platform/http/context.h"

namespace http {

class IncomingBody {
 public:
  static constexpr size_t kInMemoryBody = 64 * 1024;
  static constexpr size_t kSpoolBatch = 256 * 1024;

  explicit IncomingBody(std::string_view content_type);
  IncomingBody(const IncomingBody&) = delete;
  IncomingBody& operator=(const IncomingBody&) = delete;

  // The next bytes of the body; never throws for what they hold. A malformed multipart body is not an error here: its decoding
  // stops, the rest is counted and dropped, and FormBody() reports why when asked.
  void Feed(std::string_view bytes);
  // The body's bytes so far.
  uint64_t Size() const { return size_; }
  // Bytes gathered for the spool and not written yet.
  size_t Waiting() const { return spooling_ ? pending_.size() : 0; }
  // Writes what waits to the spool (from a fiber, on the blocking pool). Throws
  // std::system_error when the staging file cannot be made or written.
  void Flush();
  // The body has ended: writes what waits and completes the form. Throws as Flush() does.
  void Finish();

  // After Finish: the request as the handlers see it.
  void Describe(RequestData& request);
  // After Finish: the decoded form of a multipart body; throws HttpError 400 when the body was
  // malformed (or was not multipart).
  Form TakeForm();

 private:
  void FileBytes(UploadedFile& file, std::string_view bytes);

  uint64_t size_ = 0;
  uint64_t queued_ = 0;  // file bytes given to the spool, written or waiting
  // The SHA-256 of each file with bytes, in form order, and which of them the waiting bytes
  // belong to: runs of (digest, length).
  std::vector<base::Sha256> digests_;
  std::vector<std::pair<size_t, size_t>> runs_;
  std::optional<MultipartReader> multipart_;
  std::exception_ptr form_error_;
  std::optional<Form> form_;
  // A small body whole; once spooling, the bytes that wait for the spool.
  std::string pending_;
  bool spooling_ = false;
  std::shared_ptr<base::StagingFile> spool_;
};

}  // namespace http
