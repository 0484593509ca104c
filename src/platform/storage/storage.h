// The object store: one bucket of an S3-compatible store, reached with path-style requests
// signed by AWS Signature Version 4. libcurl stays inside storage.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/byte_source.h"
#include "platform/base/errors.h"
#include "platform/base/staging.h"
#include "platform/config/config.h"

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

// What a reader asks of an object beyond its bytes, passed on to the store, which answers it:
// one range of bytes, nothing when the reader's copy is current, or only the description.
struct ReadRequest {
  std::string range;  // "bytes=first-last", "bytes=first-" or "bytes=-suffix"; empty: all of it
  std::string if_none_match;
  std::string if_modified_since;
  bool head = false;  // the description only: no bytes are read
};

// An object opened for reading: what the store answered, and the media type of its name.
struct StoredObject {
  std::unique_ptr<ObjectStream> body;  // empty for 304, 416 and a description
  std::string content_type;
  // 200, 206 (the range asked for), 304 (the reader's copy is current) or 416 (a range that
  // starts past the end).
  int status = 200;
  std::optional<uint64_t> length;  // of the body; for a description, of the object
  std::optional<uint64_t> object_size;  // when the store said (Content-Range)
  std::string etag;
  std::string last_modified;
  std::string content_range;  // of a 206
  std::string cache_control;  // what viewers answer with it (MinioStorage::Open)
};

// A client ready for the store: endpoint, keys and region. Cheap to copy; each call makes its
// own request. Every call throws Error (stage kObject) on failure.
class MinioClient {
 public:
  // Stores `data` under `object_name`; the payload's SHA-256 is signed with the request.
  void PutObject(std::string_view bucket, std::string_view object_name, std::string_view data,
                 std::string_view content_type = {}) const;
  // Stores the bytes of `file`, read where they lie (never held in memory): in one request up to
  // the multipart threshold ([objectstorage.miniostorage] multipart-threshold-mb), above it as a
  // multipart upload in parts of 8 MiB or more, aborted on any failure so the store keeps no part.
  // Over plain HTTP each request signs the SHA-256 of its bytes (a first pass over them); over TLS
  // it sends UNSIGNED-PAYLOAD, TLS already guarding the bytes. `sent` hears of the bytes as they
  // are handed to the store. A request to `stop` aborts the upload within about a second (a
  // multipart upload is aborted as on a failure).
  void PutFile(std::string_view bucket, std::string_view object_name, base::FileRange file,
               std::string_view content_type = {}, const std::function<void(uint64_t)>& sent = {},
               std::stop_token stop = {}) const;
  // Removes the object; removing one that is not there succeeds as well.
  void RemoveObject(std::string_view bucket, std::string_view object_name) const;
  // Opens the object; a missing object or a refusal throws here, before any byte is read.
  std::unique_ptr<ObjectStream> GetObject(std::string_view bucket, std::string_view object_name) const;
  // Opens the object as `request` asks (its content type is left to the caller).
  StoredObject Read(std::string_view bucket, std::string_view object_name, const ReadRequest& request) const;

  struct Settings;

 private:
  friend class MinioStorage;
  explicit MinioClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const Settings> settings_;
};

class MinioStorage {
 public:
  explicit MinioStorage(config::Config cfg);

  const config::Config& Cfg() const { return cfg_; }
  const std::string& Bucket() const { return cfg_.minio.bucket_name; }

  // Makes a client and makes sure of the bucket, once per process (and again after the store
  // answered that the bucket is gone): creates it in `location` ("Successfully created
  // <bucket>" on standard error) or, when creation fails, finds that it exists ("We already own
  // <bucket>"). Throws Error (stage kConnect) when neither works. Copies share what they know.
  MinioClient ConnectMinio() const;

  // The whole viewer path: connects, opens the object as `request` asks and names its media
  // type and the Cache-Control viewers serve it with. Throws Error before any byte is read, so
  // the caller still chooses the reply (resource::OpenForViewer, resource::SendStored).
  StoredObject Open(std::string_view object_name, const ReadRequest& request = {}) const;

  struct BucketState;

 private:
  config::Config cfg_;
  std::shared_ptr<BucketState> bucket_;
};

MinioStorage NewMinio(config::Config cfg);

// What this process stored in the object store since it started: the objects PutObject and
// PutFile stored (uploaded files among them) and their bytes. Failed writes count nothing.
struct StoredTotals {
  uint64_t objects = 0;
  uint64_t bytes = 0;
};
StoredTotals Stored();

// The extension of an object name for its media type: the text after the last "."; none for a
// name without ".", or with a single "." at its start.
std::string ObjectExtension(std::string_view object_name);
// The media type registered for an extension (without the dot, any case): the common web types
// first, then the host's /etc/mime.types; "application/octet-stream" when none is known.
std::string ContentTypeForExtension(std::string_view extension);
// ContentTypeForExtension(ObjectExtension(object_name)).
std::string ContentTypeFor(std::string_view object_name);


}  // namespace storage
