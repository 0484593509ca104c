// Stored files served back from the API's own address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/document.h"
#include "platform/http/context.h"
#include "platform/pictures/pictures.h"
#include "platform/storage/storage.h"

namespace resource {

// Whether a media type is one a browser would run as a page (HTML, SVG, XML).
bool IsActiveContent(std::string_view content_type);

// A picture at another width (and format) than its original's: a viewer's `w` and `fm`.
struct VariantAsk {
  uint64_t width = 0;                      // as asked; the configured widths round it up
  std::optional<pictures::Format> format;  // none: the format the original's name gives
};

// What a viewer's request asks of the stored object: how to read it, and a variant of the
// picture when `w` is given.
struct ViewerAsk {
  storage::ReadRequest read;
  std::optional<VariantAsk> variant;
};

// The query keys of the picture viewers, as the API document declares them.
struct VariantQuery {
  std::optional<int64_t> w;
  std::optional<std::string> fm;
  template <class V>
  void Fields(V& v) {
    v("w", w, "omitempty,min=1");
    v("fm", fm, "omitempty,oneof=webp jpeg png");
  }
};

// Declares a picture viewer's variant keys (w, fm) in the API document, with the 400 they may
// answer (joined to one the route already declares).
api::Operation& OffersVariants(api::Operation& op);

// What a viewer's request asks: the one byte range of a valid single-range Range header (any
// other Range is ignored and the whole object served, as HTTP allows), the validators of a
// conditional request, whether only the head is wanted, and a picture variant (`w`, `fm`).
// A `w` that is no positive integer or an `fm` other than webp, jpeg or png throws
// api::FileError (400).
ViewerAsk ViewerRequest(const http::Ctx& c);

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
//
// With a variant asked, opens instead the picture cut to the configured width the asked one
// rounds up to ([media] variant-widths), in the asked format (else the one the original's name
// gives), upright and without metadata: made from the original the first time (on the blocking
// pool, one at a time in the process, each variant once) and stored under a key derived from
// the original's, and read from the store as any object afterwards. An original that is no
// picture libvips reads, or whose header names more than [media] max-pixels pixels, is opened
// itself.
storage::StoredObject OpenForViewer(const storage::MinioStorage& minio, const std::string& object_name,
                                    const ViewerAsk& request);

// The store key of a variant of `object_name` at `width` in `format`: "variants/<object
// name>/<width>.<format>", or, for a name that is long or holds anything but letters, digits,
// "-", "_", "." and single "/" between plain segments, "variants/~/<its SHA-256 in hex>/..." —
// never another variant's key, never past the store's key length.
std::string VariantKey(std::string_view object_name, uint64_t width, pictures::Format format);

// Where one upload goes: its generated file name and its object key.
struct StoredName {
  std::string file_name;
  std::string object_name;
};

// The files of a multipart field, as staged while the request arrived.
using Uploads = std::vector<const http::UploadedFile*>;

// An upload as it is to be stored. With [media] strip-metadata-on-upload, a JPEG, PNG or WebP
// picture is rewritten upright and without metadata, in the same format and size (staged
// anew); anything else, and everything with the setting off, is the upload itself.
http::UploadedFile ForStore(const storage::MinioStorage& minio, const http::UploadedFile& file);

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
