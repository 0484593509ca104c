// Pictures cut to size and stripped of their metadata, with libvips. libvips (and libwebp's
// muxer) stay inside pictures.cpp: this header is all the rest of the program sees of them.
//
// Both calls read the original once, front to back, as far as they need (a file that is no
// picture costs its first few kilobytes), decode nothing before the header's pixel count has been
// checked, and stream the pixels through, so memory stays a few lines of the picture whatever its
// size. They may take a while: call them where blocking harms no one (base::Blocking).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/byte_source.h"

namespace pictures {

// The formats pictures are written in.
enum class Format { kJpeg, kPng, kWebp };

// "jpeg", "png" and "webp", and back: the names a client asks for, and the extension of a variant.
std::optional<Format> FormatNamed(std::string_view name);
std::string_view NameOf(Format format);
// The format a file extension names ("jpg", "jpeg", "png", "webp", any case); none for others.
std::optional<Format> FormatOfExtension(std::string_view extension);

// No picture came of the bytes: they are no picture of a kind read here (JPEG, PNG, WebP, GIF),
// its header names more pixels than allowed (counted in bytes a sample: a 16-bit picture's pixels
// count twice), or it breaks off or is damaged. The same bytes always fail the same way.
class Unusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Picture {
  std::string bytes;
  Format format = Format::kJpeg;
  int width = 0;
  int height = 0;
};

// The picture `original` holds, upright (its orientation applied), scaled down to `width` pixels
// wide (never up: a narrower original keeps its width), in `format`, with no metadata (EXIF,
// GPS, XMP; colours converted to sRGB and the profile dropped). JPEG and WebP are shrunk while
// they are decoded. Throws Unusable; what `original` throws while it is read is thrown as it was.
Picture Variant(base::ByteSource& original, int width, Format format, uint64_t max_pixels);

// The picture upright and without metadata, in the size and format it came in. Only JPEG, PNG
// and WebP of a single frame are rewritten; anything else throws Unusable, as does a picture
// Variant refuses.
Picture Stripped(base::ByteSource& original, uint64_t max_pixels);

}  // namespace pictures
