// Stored files served back from the API's own address.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"
#include "platform/storage/storage.h"

namespace resource {

// Whether a media type is one a browser would run as a page (HTML, SVG, XML).
bool IsActiveContent(std::string_view content_type);

// What a viewer's request asks of the stored object beyond its bytes: the one byte range of a
// valid single-range Range header (any other Range is ignored and the whole object served, as
// HTTP allows), the validators of a conditional request, and whether only the head is wanted.
storage::ReadRequest ViewerRequest(const http::Ctx& c);

// The range of a Range header when it names exactly one valid byte range ("bytes=0-99",
// "bytes=100-", "bytes=-100"), as the store is to be asked for it; empty otherwise.
std::string SingleByteRange(std::string_view header);

// Answers with an opened object: 200 and its bytes (206 and the range asked for, 304 when the
// client's copy is current, 416 for a range past its end), with its media type, ETag and
// Last-Modified, "Accept-Ranges: bytes", and the Cache-Control configured for viewers. Every
// file carries "X-Content-Type-Options: nosniff"; a page type also gets
// "Content-Security-Policy: sandbox", so an uploaded page cannot run script as the site.
void SendStored(http::Ctx& c, storage::StoredObject object);

// Opens `object_name` for a viewer: a store that cannot be reached throws api::FileError with
// its text; any later failure is thrown as the store threw it.
storage::StoredObject OpenForViewer(const storage::MinioStorage& minio, const std::string& object_name,
                                    const storage::ReadRequest& request);

// Where one upload goes: its generated file name and its object key.
struct StoredName {
  std::string file_name;
  std::string object_name;
};

// The files of a multipart field, as staged while the request arrived.
using Uploads = std::vector<const http::UploadedFile*>;

// The upload flow every stored picture shares. Connects to the store (a failure throws
// api::FileError, answered {"error": true, "msg": ...}), then for each file, in order: refuses a file name with control characters, asks `name_for` for its name (drawn again
// while `taken` says another record already uses it, so one file is never served for another),
// stores the object, and only then lets `record` write the row, so a failed store never leaves
// a row naming a missing object. The first failure ends the flow by throwing.
void StoreUploads(const Uploads& files, const storage::MinioStorage& minio,
                  const std::function<StoredName(const http::UploadedFile&)>& name_for,
                  const std::function<bool(const StoredName&)>& taken,
                  const std::function<void(const http::UploadedFile&, const StoredName&)>& record);

}  // namespace resource
