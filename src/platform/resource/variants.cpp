// Picture variants for the viewers, and pictures stripped of their metadata on upload.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/api/response.h"
#include "platform/base/fiber.h"
#include "platform/base/gate.h"
#include "platform/base/sha256.h"
#include "platform/base/staging.h"
#include "platform/log/logger.h"
#include "platform/resource/media.h"

namespace resource {

namespace {

// Pictures made at once in the process: variants, and uploads rewritten without metadata. Each
// holds libvips's working lines of one picture and a stream of its original, some megabytes the
// allocator does not give back at once; one at a time keeps a burst of fresh variants (a page of
// new pictures) at about one picture's worth of memory and one core, leaving the others to the
// requests. A variant is made once, so only the first visitors of new pictures wait for it.
constexpr size_t kMakersAtOnce = 1;

// The longest original name kept readable in a variant's key, well inside the store's 1024 bytes.
constexpr size_t kPlainNameLimit = 900;

// libvips's largest coordinate: a wider width asked only means "as wide as the original".
constexpr uint64_t kWidestVariant = 10'000'000;

// Variants that cannot be made are remembered by key (original, width and format), at most this
// many: a few hundred kilobytes of keys.
constexpr size_t kRememberedFailures = 4096;

base::Gate& Makers() {
  static base::Gate gate(kMakersAtOnce);
  return gate;
}

// One maker per variant in the process: a request that finds its variant being made waits until
// it is stored (or found impossible), instead of making it again.
base::OnePerKey& VariantMakers() {
  static base::OnePerKey makers;
  return makers;
}

// The variants whose original is no picture that can be made one (not ours, too large, damaged):
// the same bytes fail the same way, so their originals are served at once from then on, without
// reading them again. The least recently asked are forgotten first.
class Unmakeable {
 public:
  // Whether `key` is known to fail; a key found counts as asked now.
  bool Contains(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    return true;
  }
  void Add(const std::string& key) {
    const std::lock_guard lock(mutex_);
    if (index_.contains(key)) return;
    order_.push_front(key);
    index_.emplace(key, order_.begin());
    if (order_.size() > kRememberedFailures) {
      index_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::string> order_;  // most recently asked first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

Unmakeable& UnmakeableVariants() {
  static Unmakeable failures;
  return failures;
}

// Whether `name` can stand in a variant's key as it is: plain segments of letters, digits, "-",
// "_" and ".", none empty, "." or "..", so the key cannot reach outside "variants/".
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > kPlainNameLimit) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (const unsigned char c : part)
      if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    start = end + 1;
  }
  return true;
}

// The configured width `asked` rounds up to: the first at least as wide, else the widest.
uint64_t RoundedWidth(const std::vector<int64_t>& widths, uint64_t asked) {
  for (const int64_t width : widths)
    if (static_cast<uint64_t>(width) >= asked) return static_cast<uint64_t>(width);
  return static_cast<uint64_t>(widths.back());
}

// The stored object `key`, or none when the store has no such object.
std::optional<storage::StoredObject> OpenIfStored(const storage::MinioStorage& minio, const std::string& key,
                                                  const storage::ReadRequest& read) {
  try {
    return minio.Open(key, read);
  } catch (const storage::Error& e) {
    if (e.stage() == storage::Stage::kObject && e.status() == 404) return std::nullopt;
    throw;
  }
}

enum class Made {
  kStored,
  kUnmakeable,  // the original is no picture a variant can be made of, now or later
  kNotNow,      // the store failed: the original is served this time
};

// Makes the variant `key` of `original` and stores it; otherwise the original is to be served.
Made MakeVariant(const storage::MinioStorage& minio, const std::string& original,
                 const std::string& key, uint64_t width, pictures::Format format) {
  const logging::Logger log;
  const auto started = std::chrono::steady_clock::now();
  std::optional<pictures::Picture> picture;
  try {
    const base::Gate::Pass place = Makers().Enter();
    picture = base::Blocking([&] {
      // Off the fiber the store's stream blocks this pool thread as libvips reads it.
      const std::unique_ptr<storage::ObjectStream> stream = minio.ConnectMinio().GetObject(minio.Bucket(), original);
      return pictures::Variant(*stream, static_cast<int>(std::min(width, kWidestVariant)), format,
                               static_cast<uint64_t>(std::max<int64_t>(minio.Cfg().media.max_pixels, 0)));
    });
  } catch (const pictures::Unusable& e) {
    log.Info().Str("object_name", original).Err(e.what()).Msg("picture served without a variant");
    return Made::kUnmakeable;
  } catch (const std::exception& e) {
    // The original is served as it is; a store failure shows again when it is opened.
    log.Info().Str("object_name", original).Err(e.what()).Msg("picture served without a variant");
    return Made::kNotNow;
  }
  try {
    minio.ConnectMinio().PutObject(minio.Bucket(), key, picture->bytes, storage::ContentTypeFor(key));
  } catch (const storage::Error& e) {
    log.Warn().Str("object_name", key).Err(e.what()).Msg("picture variant not stored; the original is served");
    return Made::kNotNow;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.Info()
      .Str("object_name", key)
      .Int("width", picture->width)
      .Int("height", picture->height)
      .Int("bytes", static_cast<int64_t>(picture->bytes.size()))
      .Int("ms", took.count())
      .Msg("picture variant stored");
  return Made::kStored;
}

// The variant `ask` names of `original`, opened as `read` asks; none when the original is to be
// served instead.
std::optional<storage::StoredObject> OpenVariant(const storage::MinioStorage& minio, const std::string& original,
                                                 const VariantAsk& ask, const storage::ReadRequest& read) {
  const config::MediaConfig& media = minio.Cfg().media;
  const std::optional<pictures::Format> format =
      ask.format ? ask.format : pictures::FormatOfExtension(storage::ObjectExtension(original));
  if (!format || media.variant_widths.empty()) return std::nullopt;
  const uint64_t width = RoundedWidth(media.variant_widths, ask.width);
  const std::string key = VariantKey(original, width, *format);
  if (UnmakeableVariants().Contains(key)) return std::nullopt;
  if (std::optional<storage::StoredObject> stored = OpenIfStored(minio, key, read)) return stored;
  const base::OnePerKey::Pass one = VariantMakers().Enter(key);
  // Whoever held the key before may have stored it meanwhile, or found it cannot be made.
  if (UnmakeableVariants().Contains(key)) return std::nullopt;
  if (std::optional<storage::StoredObject> stored = OpenIfStored(minio, key, read)) return stored;
  switch (MakeVariant(minio, original, key, width, *format)) {
    case Made::kStored:
      return minio.Open(key, read);
    case Made::kUnmakeable:
      UnmakeableVariants().Add(key);
      return std::nullopt;
    case Made::kNotNow:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string VariantKey(std::string_view object_name, uint64_t width, pictures::Format format) {
  const std::string leaf = "/" + std::to_string(width) + "." + std::string(pictures::NameOf(format));
  if (IsPlainName(object_name)) return "variants/" + std::string(object_name) + leaf;
  // "~" never appears in a plain name, so a hashed key is no plain one's.
  return "variants/~/" + base::Sha256::Hex(object_name) + leaf;
}

storage::StoredObject OpenForViewer(const storage::MinioStorage& minio, const std::string& object_name,
                                    const ViewerAsk& request) {
  try {
    if (request.variant)
      if (std::optional<storage::StoredObject> variant = OpenVariant(minio, object_name, *request.variant, request.read))
        return std::move(*variant);
    return minio.Open(object_name, request.read);
  } catch (const storage::Error& e) {
    if (e.stage() == storage::Stage::kConnect) throw api::FileError(e.what());
    throw;
  }
}

http::UploadedFile ForStore(const storage::MinioStorage& minio, const http::UploadedFile& file) {
  const config::MediaConfig& media = minio.Cfg().media;
  if (!media.strip_metadata_on_upload || !file.spool) return file;
  std::optional<pictures::Picture> picture;
  try {
    const base::Gate::Pass place = Makers().Enter();
    picture = base::Blocking([&] {
      base::FileRangeReader bytes(file.Range());
      return pictures::Stripped(bytes, static_cast<uint64_t>(std::max<int64_t>(media.max_pixels, 0)));
    });
  } catch (const pictures::Unusable&) {
    return file;  // no picture rewritten here: stored as it came
  }
  http::UploadedFile stripped = file;
  stripped.spool = std::make_shared<base::StagingFile>();
  stripped.spool->Write(picture->bytes);
  stripped.offset = 0;
  stripped.size = picture->bytes.size();
  stripped.sha256 = base::Sha256::Hex(picture->bytes);
  return stripped;
}

}  // namespace resource
