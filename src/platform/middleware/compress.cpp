/*
 * Picks a response encoding and compresses bodies held whole in memory. ChooseEncoding parses the
 * request header, CompressibleType screens the content type, and Compress passes the body to zlib
 * or Brotli with the configured level mapped to that library's own scale. No state is kept between
 * calls.
 */
#include "platform/middleware/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cstdlib>

#include "platform/http/context.h"

namespace middleware {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> Zlib(std::string_view data, int level, bool gzip) {
  z_stream zs{};
  const int z_level = level == 1 ? Z_BEST_SPEED : level == 2 ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
  // A window of 15 bits gives the zlib wrapper, which is what HTTP calls deflate; adding 16 makes
  // zlib write a gzip header and trailer instead.
  if (deflateInit2(&zs, z_level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  // Sized for the worst case, so one deflate call with Z_FINISH can take the whole input. Any
  // result but Z_STREAM_END therefore counts as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + (gzip ? 18 : 0));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> Brotli(std::string_view data, int level) {
  const int quality = level == 1 ? 1 : level == 2 ? BROTLI_MAX_QUALITY : 4;
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // Brotli reports a bound of 0 when the size would overflow, so a guess replaces it. The encoder
  // then sets size to the bytes it wrote.
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

Encoding ChooseEncoding(std::string_view header) {
  // Quality per encoding, -1 when not named; index by Encoding.
  std::array<double, 4> q{-1, -1, -1, -1};
  double any = -1;
  size_t i = 0;
  // The last item has no comma, so comma becomes the header's size and i ends one past it, which
  // stops the loop. Empty items are skipped.
  while (i <= header.size()) {
    size_t comma = header.find(',', i);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = Trim(header.substr(i, comma - i));
    i = comma + 1;
    if (item.empty()) continue;
    double quality = 1;
    if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semi + 1));
      item = Trim(item.substr(0, semi));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        quality = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
    }
    if (http::IEquals(item, "br")) q[static_cast<int>(Encoding::kBrotli)] = quality;
    else if (http::IEquals(item, "gzip") || http::IEquals(item, "x-gzip")) q[static_cast<int>(Encoding::kGzip)] = quality;
    else if (http::IEquals(item, "deflate")) q[static_cast<int>(Encoding::kDeflate)] = quality;
    else if (item == "*") any = quality;
  }
  Encoding best = Encoding::kNone;
  double best_q = 0;
  for (Encoding e : {Encoding::kBrotli, Encoding::kGzip, Encoding::kDeflate}) {
    double quality = q[static_cast<int>(e)];
    if (quality < 0) quality = any;
    // Strictly greater, so ties keep the earlier encoding and a quality of 0 is never chosen. For
    // "gzip;q=0.5, *;q=0.8" brotli and deflate both take 0.8 from the star, and brotli wins.
    if (quality > best_q) {
      best_q = quality;
      best = e;
    }
  }
  return best;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kBrotli: return "br";
    case Encoding::kGzip: return "gzip";
    case Encoding::kDeflate: return "deflate";
    default: return "";
  }
}

// A level of -1 gets no special treatment here and compresses like 0, so a caller that wants no
// compression must not call this.
std::optional<std::string> Compress(Encoding e, int level, std::string_view data) {
  switch (e) {
    case Encoding::kBrotli: return Brotli(data, level);
    case Encoding::kGzip: return Zlib(data, level, true);
    case Encoding::kDeflate: return Zlib(data, level, false);
    default: return std::nullopt;
  }
}

bool CompressibleType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  // SVG is the one image type let through, because it is XML text; other image formats are mostly
  // packed already.
  if (type.starts_with("image/")) return type.starts_with("image/svg");
  if (type.starts_with("video/") || type.starts_with("audio/") || type.starts_with("font/woff"))
    return false;
  for (std::string_view packed : {"application/zip", "application/gzip", "application/x-gzip",
                                  "application/x-brotli", "application/x-7z-compressed",
                                  "application/x-rar-compressed", "application/octet-stream",
                                  "application/pdf"}) {
    if (http::IEquals(type, packed)) return false;
  }
  // Unlisted types pass, and so does an empty one.
  return true;
}

}  // namespace middleware
