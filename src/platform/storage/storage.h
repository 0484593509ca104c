// The object store: one bucket of an S3-compatible store, reached with path-style requests
// signed by AWS Signature Version 4. libcurl stays inside storage.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/base/byte_source.h"
#include "platform/base/errors.h"

namespace storage {

// Where a failure happened: reaching the store and making sure of the bucket (ConnectMinio),
// or an operation on an object.
enum class Stage { kConnect, kObject };

// A store failure. The text is the transport's when no answer came ("Failed to connect to
// ..."), otherwise the store's own message ("The specified key does not exist.").
class Error : public base::PeerFailure {
 public:
  Error(Stage stage, int status, std::string code, const std::string& message)
      // Without an answer from the store the text is the transport's (host, port): internal.
      : base::PeerFailure(message, /*internal=*/status == 0),
        stage_(stage),
        status_(status),
        code_(std::move(code)) {}
  Stage stage() const { return stage_; }
  int status() const { return status_; }            // the store's HTTP status; 0 when none came
  const std::string& code() const { return code_; }  // the store's error code ("NoSuchKey")

 private:
  Stage stage_;
  int status_;
  std::string code_;
};

// An object being read: its bytes come from the store as Read asks for them, so memory stays
// flat whatever the size. A transfer that breaks off throws from Read.
class ObjectStream : public base::ByteSource {};

// Fills `buffer` with up to `size` bytes of an upload; 0 ends it.
using Reader = std::function<size_t(char* buffer, size_t size)>;

// A client ready for the store: endpoint, keys and region. Cheap to copy; each call makes its
// own request. Every call throws Error (stage kObject) on failure.
class MinioClient {
 public:
  // Stores `data` under `object_name`; the payload's SHA-256 is signed with the request.
  void PutObject(std::string_view bucket, std::string_view object_name, std::string_view data,
                 std::string_view content_type = {}) const;
  // Stores `size` bytes taken from `read` as they are sent (the payload is not hashed).
  void PutObject(std::string_view bucket, std::string_view object_name, const Reader& read, uint64_t size,
                 std::string_view content_type = {}) const;
  // Opens the object; a missing object or a refusal throws here, before any byte is read.
  std::unique_ptr<ObjectStream> GetObject(std::string_view bucket, std::string_view object_name) const;

  struct Settings;

 private:
  friend class MinioStorage;
  explicit MinioClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const Settings> settings_;
};

// An object opened for reading, with the media type of its name.
struct StoredObject {
  std::unique_ptr<ObjectStream> body;
  std::string content_type;
};

class MinioStorage {
 public:
  explicit MinioStorage(config::Config cfg) : cfg_(std::move(cfg)) {}

  const config::Config& Cfg() const { return cfg_; }
  const std::string& Bucket() const { return cfg_.minio.bucket_name; }

  // Makes a client and makes sure of the bucket: creates it in `location` ("Successfully
  // created <bucket>" on standard error) or, when creation fails, finds that it exists ("We
  // already own <bucket>"). Throws Error (stage kConnect) when neither works.
  MinioClient ConnectMinio() const;

  // The whole viewer path: connects, opens the object and names its media type. Throws Error
  // before any byte is read, so the caller still chooses the reply; a viewer answers a
  // connection failure (stage kConnect) with api::FileErrorReply(c, e.what()) and streams a
  // success with c.SendStream(std::move(object.body), object.content_type).
  StoredObject Open(std::string_view object_name) const;

 private:
  config::Config cfg_;
};

MinioStorage NewMinio(config::Config cfg);

// The extension of an object name for its media type: the text after the last "."; none for a
// name without ".", or with a single "." at its start.
std::string ObjectExtension(std::string_view object_name);
// The media type registered for an extension (without the dot, any case): the common web types
// first, then the host's /etc/mime.types; "application/octet-stream" when none is known.
std::string ContentTypeForExtension(std::string_view extension);
// ContentTypeForExtension(ObjectExtension(object_name)).
std::string ContentTypeFor(std::string_view object_name);


}  // namespace storage
