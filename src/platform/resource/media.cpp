/*
 * Turns a viewer's HTTP request into a read of the object store, sends the opened object back, and
 * runs the upload flow that fills the store. ViewerRequest reduces headers and query keys to a
 * ViewerAsk; SendStored picks headers and body by the status the StoredObject carries.
 * StoreUploads works the other way, leaving the naming, the collision check and the row to its
 * caller's callbacks. Nothing is kept between calls.
 */
#include "platform/resource/media.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/response.h"
#include "platform/base/errors.h"

namespace resource {

bool IsActiveContent(std::string_view content_type) {
  // Parameters are cut off first: "Text/HTML ; charset=utf-8" becomes "Text/HTML ", then lower
  // case, then loses the space before the semicolon. Without a semicolon, find gives npos and the
  // whole text is kept.
  std::string type(content_type.substr(0, content_type.find(';')));
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  // The suffix test takes in XML types not named here, such as application/atom+xml.
  return type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml" ||
         type == "text/xml" || type == "application/xml" || type.ends_with("+xml");
}

// The result is rebuilt from the parsed numbers, never copied from the header: "Bytes = 007 - 9"
// gives "bytes=7-9".
std::string SingleByteRange(std::string_view header) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  std::string_view ranges = trim(header);
  const size_t equals = ranges.find('=');
  if (equals == std::string_view::npos || !http::IEquals(trim(ranges.substr(0, equals)), "bytes")) return {};
  ranges = trim(ranges.substr(equals + 1));
  const size_t dash = ranges.find('-');
  // A comma means several ranges, as in "0-1,5-9"; the empty result makes the caller ask for the
  // whole object.
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return {};
  const auto number = [](std::string_view text) -> std::optional<uint64_t> {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits must fill the whole text, so "12x", "-5" and a number past 64 bits are refused.
    // This also stops "1-2-3", whose part after the first dash is "2-3".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const std::string_view first_text = trim(ranges.substr(0, dash));
  const std::string_view last_text = trim(ranges.substr(dash + 1));
  // No first number means the last N bytes: "bytes=-100". A lone "-" fails here, since number()
  // refuses empty text.
  if (first_text.empty()) {
    const auto suffix = number(last_text);
    return suffix ? "bytes=-" + std::to_string(*suffix) : std::string();
  }
  const auto first = number(first_text);
  if (!first) return {};
  if (last_text.empty()) return "bytes=" + std::to_string(*first) + "-";
  const auto last = number(last_text);
  // Both ends are inclusive, so "5-5" is one byte and valid, while "5-2" is not.
  if (!last || *last < *first) return {};
  return "bytes=" + std::to_string(*first) + "-" + std::to_string(*last);
}

namespace {

// A `w`: digits only, not zero; a number too large to hold asks for the widest.
std::optional<uint64_t> ParseWidth(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t width = 0;
  // The text is known to be all digits, so the only error left is overflow.
  if (std::from_chars(text.data(), text.data() + text.size(), width).ec != std::errc())
    width = std::numeric_limits<uint64_t>::max();
  if (width == 0) return std::nullopt;
  return width;
}

}  // namespace

ViewerAsk ViewerRequest(const http::Ctx& c) {
  ViewerAsk ask;
  storage::ReadRequest& request = ask.read;
  request.head = c.Method() == "HEAD";
  // A HEAD reply has no bytes to cut, so its Range is left unread.
  if (!request.head) request.range = SingleByteRange(c.Header("Range"));
  request.if_none_match = std::string(c.Header("If-None-Match"));
  // A client that names an entity tag is answered by it alone.
  if (request.if_none_match.empty()) request.if_modified_since = std::string(c.Header("If-Modified-Since"));
  std::optional<pictures::Format> format;
  // Checked even without `w`, so a bad `fm` is always a 400; a good one counts only inside a
  // variant.
  if (c.HasQuery("fm")) {
    format = pictures::FormatNamed(c.Query("fm"));
    if (!format) throw api::FileError("fm must be one of webp, jpeg, png", 400);
  }
  if (c.HasQuery("w")) {
    const std::optional<uint64_t> width = ParseWidth(c.Query("w"));
    if (!width) throw api::FileError("w must be a positive integer", 400);
    ask.variant = VariantAsk{*width, format};
  }
  return ask;
}

api::Operation& OffersVariants(api::Operation& op) {
  op.Query<VariantQuery>()
      .Describe("w", "a picture this many pixels wide or less: rounded up to the next configured width "
                     "([media] variant-widths), never wider than the original, upright and without metadata; "
                     "without it the stored file itself")
      .Describe("fm", "the variant's format (with w; default: the original's)");
  const std::string refusal = "w is no positive integer, or fm is none of webp, jpeg, png";
  // Taken by reference, so the added text lands in the operation's own 400 entry; a second entry
  // is made only when there is none.
  for (api::Outcome& outcome : op.outcomes)
    if (outcome.status == 400) {
      outcome.description += "; or " + refusal;
      return op;
    }
  return op.Answers(400, refusal, api::ErrorBody::kFileError);
}

namespace {

// Gives nothing: the body of a reply to HEAD, which is never read.
struct NoBytes final : storage::ObjectStream {
  size_t Read(char*, size_t) override { return 0; }
};

}  // namespace

void SendStored(http::Ctx& c, storage::StoredObject object) {
  c.Set("X-Content-Type-Options", "nosniff");
  if (IsActiveContent(object.content_type)) c.Set("Content-Security-Policy", "sandbox");
  // The validators are set before the switch, so the early returns for 304 and 416 carry them too.
  if (!object.etag.empty()) c.Set("ETag", object.etag);
  if (!object.last_modified.empty()) c.Set("Last-Modified", object.last_modified);
  c.Set("Accept-Ranges", "bytes");
  if (!object.cache_control.empty()) c.Set("Cache-Control", object.cache_control);
  c.Status(object.status);
  switch (object.status) {
    case 304:
      c.Send("", object.content_type);
      return;
    case 416:
      if (object.object_size) c.Set("Content-Range", "bytes */" + std::to_string(*object.object_size));
      c.Send("", object.content_type);
      return;
    case 206:
      c.Set("Content-Range", object.content_range);
      break;
    default:
      break;
  }
  if (!object.body) object.body = std::make_unique<NoBytes>();  // a reply to HEAD
  // Tested apart from the body, so a HEAD reply with a known length still passes it on.
  if (object.length) {
    c.SendStream(std::move(object.body), object.content_type, *object.length);
  } else {
    c.SendStream(std::move(object.body), object.content_type);
  }
}

namespace {

// Gives up redrawing a name after this many tries: the numbers are nearly all taken.
constexpr int kNameDraws = 100;

bool HasControlCharacter(std::string_view text) {
  // Read as unsigned char: where char is signed, the bytes of a UTF-8 name from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

}  // namespace

void StoreUploads(const Uploads& files, const storage::MinioStorage& minio,
                  const std::function<StoredName(const http::UploadedFile&)>& name_for,
                  const std::function<bool(const StoredName&)>& taken,
                  const std::function<void(const http::UploadedFile&, const StoredName&)>& record) {
  // Leaves before connecting, so a request without files succeeds even when the store is down.
  if (files.empty()) return;
  std::optional<storage::MinioClient> client;
  try {
    client = minio.ConnectMinio();
  } catch (const storage::Error& e) {
    // Only a failed connection is turned into a FileError; what PutFile throws later passes
    // through unchanged.
    throw api::FileError(e.what());
  }
  for (const http::UploadedFile* file : files) {
    if (HasControlCharacter(file->filename))
      throw base::InvalidInput("the file name holds a control character");
    StoredName name = name_for(*file);
    // The first name counts as draw 1, so the throw comes once the hundredth name is also taken.
    // Each file is recorded before the next is named, which lets `taken` see names used earlier in
    // this call.
    for (int draw = 1; taken(name); ++draw) {
      if (draw == kNameDraws) throw base::Conflict("no free file name left for " + name.file_name);
      name = name_for(*file);
    }
    // The store gets this possibly rewritten copy, while `record` below is given the upload as it
    // arrived.
    const http::UploadedFile stored = ForStore(minio, *file);
    client->PutFile(minio.Bucket(), name.object_name, stored.Range());
    record(*file, name);
  }
}

}  // namespace resource
