#include "platform/pictures/pictures.h"

#include <malloc.h>
#include <vips/vips.h>
#include <webp/mux.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace pictures {

namespace {

// JPEG and WebP are what phones and cameras send; the quality keeps a rewrite close to its source.
constexpr int kVariantQuality = 80;
constexpr int kStrippedQuality = 92;

// The loaders trusted with uploaded bytes, and the format each reads. Every one reads a stream
// front to back without holding it whole.
struct Loader {
  const char* name;
  std::optional<Format> format;  // none: read, but never written back (GIF)
};
constexpr Loader kLoaders[] = {
    {"VipsForeignLoadJpegSource", Format::kJpeg},
    {"VipsForeignLoadPngSource", Format::kPng},
    {"VipsForeignLoadWebpSource", Format::kWebp},
    {"VipsForeignLoadNsgifSource", std::nullopt},
};

void StartVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("dealer")) throw Unusable("libvips cannot start");
    // Each picture is made once and stored: caching operations would only hold memory.
    vips_cache_set_max(0);
    // One thread per picture: the callers already make a few at once, one per core, and each
    // thread of libvips's own would hold buffers of its own.
    vips_concurrency_set(1);
    // Loaders that are not meant for untrusted input (ImageMagick, PDF, matrix files) never run.
    vips_block_untrusted_set(TRUE);
    // The warnings of damaged files would go to standard error; a failure is reported by the call.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
  });
}

// Hands the memory a picture freed back to the system once it is done with: libvips's buffers
// come and go in sizes that glibc would otherwise keep, arena by arena, and a process that made
// a few hundred variants would hold their peak for good.
struct GiveBack {
  ~GiveBack() { malloc_trim(0); }
};

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// `original` as a libvips source that can only go forward: libvips keeps what it reads of the
// header so it can read that again, and nothing after it.
class Source {
 public:
  explicit Source(base::ByteSource& original) : original_(original), source_(vips_source_custom_new()) {
    g_signal_connect(source_.get(), "read", G_CALLBACK(&Source::OnRead), this);
  }
  VipsSource* get() const { return VIPS_SOURCE(source_.get()); }

  // Throws what the original threw while it was read, else Unusable with libvips's message.
  [[noreturn]] void Fail(const std::string& doing) const {
    if (failure_) std::rethrow_exception(failure_);
    std::unique_ptr<char, decltype(&g_free)> text(vips_error_buffer_copy(), &g_free);
    throw Unusable(doing + ": " + (text && *text ? text.get() : "libvips failed"));
  }

 private:
  static gint64 OnRead(VipsSourceCustom*, void* buffer, gint64 length, Source* self) {
    try {
      return static_cast<gint64>(self->original_.Read(static_cast<char*>(buffer), static_cast<size_t>(length)));
    } catch (...) {
      self->failure_ = std::current_exception();
      return -1;
    }
  }

  base::ByteSource& original_;
  std::unique_ptr<VipsSourceCustom, Unref> source_;
  std::exception_ptr failure_;
};

struct Opened {
  std::optional<Format> format;  // the format the original is in, when one of ours
  int pages = 1;
};

// Finds the loader of `source` and reads the picture's header, refusing one that no trusted
// loader reads or whose decoding costs more than `max_pixels` pixels of one byte a sample: a
// picture of 16-bit samples takes twice the work and memory of one of 8, so it may hold half the
// pixels.
Opened Open(const Source& source, uint64_t max_pixels) {
  const char* loader = vips_foreign_find_load_source(source.get());
  if (!loader) source.Fail("no picture");
  const Loader* known = nullptr;
  for (const Loader& l : kLoaders)
    if (std::string_view(loader) == l.name) known = &l;
  if (!known) throw Unusable(std::string("no picture of a kind read here (") + loader + ")");
  const Image header(vips_image_new_from_source(source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) source.Fail("unreadable header");
  const uint64_t pixels = static_cast<uint64_t>(header->Xsize) * static_cast<uint64_t>(header->Ysize);
  const uint64_t sample_bytes = std::max<uint64_t>(1, vips_format_sizeof(header->BandFmt));
  if (pixels * sample_bytes > max_pixels)
    throw Unusable(std::to_string(header->Xsize) + "x" + std::to_string(header->Ysize) +
                   " pixels of " + std::to_string(sample_bytes) + "-byte samples, more than " +
                   std::to_string(max_pixels) + " pixels of one byte");
  return {known->format, vips_image_get_n_pages(header.get())};
}

// libvips 8.14 writes an EXIF block of its own into every WebP, "strip" or not: metadata
// chunks go here, and the container is assembled again without them.
std::string WithoutMetadata(const std::string& webp) {
  const WebPData data{reinterpret_cast<const uint8_t*>(webp.data()), webp.size()};
  WebPMux* mux = WebPMuxCreate(&data, /*copy_data=*/0);
  if (!mux) throw Unusable("the WebP written does not read back");
  for (const char* chunk : {"EXIF", "XMP ", "ICCP"}) WebPMuxDeleteChunk(mux, chunk);
  WebPData assembled;
  WebPDataInit(&assembled);
  const WebPMuxError error = WebPMuxAssemble(mux, &assembled);
  WebPMuxDelete(mux);
  if (error != WEBP_MUX_OK) throw Unusable("the WebP written does not assemble again");
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return out;
}

// Reads the picture of `source` upright, at most `width` wide, in sRGB, and writes it in `format`
// without metadata.
Picture Write(const Source& source, int width, Format format, int quality) {
  VipsImage* made = nullptr;
  if (vips_thumbnail_source(source.get(), &made, width, "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN,
                            "export_profile", "srgb", "option_string", "fail_on=truncated", nullptr))
    source.Fail("unreadable picture");
  Image image(made);
  if (format == Format::kJpeg && vips_image_hasalpha(image.get())) {
    // JPEG has no transparency: what shows through is white, as on a page.
    const bool deep = image->Type == VIPS_INTERPRETATION_RGB16 || image->Type == VIPS_INTERPRETATION_GREY16;
    VipsArrayDouble* white = vips_array_double_newv(1, deep ? 65535.0 : 255.0);
    VipsImage* flat = nullptr;
    const int failed = vips_flatten(image.get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed) source.Fail("cannot flatten");
    image.reset(flat);
  }
  void* bytes = nullptr;
  size_t length = 0;
  int failed = 0;
  switch (format) {
    case Format::kJpeg:
      failed = vips_jpegsave_buffer(image.get(), &bytes, &length, "Q", quality, "strip", TRUE, nullptr);
      break;
    case Format::kPng:
      failed = vips_pngsave_buffer(image.get(), &bytes, &length, "strip", TRUE, nullptr);
      break;
    case Format::kWebp:
      failed = vips_webpsave_buffer(image.get(), &bytes, &length, "Q", quality, "strip", TRUE, nullptr);
      break;
  }
  // The pixels are decoded while they are written, so a damaged picture fails here.
  if (failed) source.Fail("unreadable picture");
  Picture out{std::string(static_cast<const char*>(bytes), length), format, image->Xsize, image->Ysize};
  g_free(bytes);
  if (format == Format::kWebp) out.bytes = WithoutMetadata(out.bytes);
  return out;
}

}  // namespace

std::optional<Format> FormatNamed(std::string_view name) {
  if (name == "jpeg") return Format::kJpeg;
  if (name == "png") return Format::kPng;
  if (name == "webp") return Format::kWebp;
  return std::nullopt;
}

std::string_view NameOf(Format format) {
  switch (format) {
    case Format::kJpeg: return "jpeg";
    case Format::kPng: return "png";
    case Format::kWebp: return "webp";
  }
  return "jpeg";
}

std::optional<Format> FormatOfExtension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "jpg" ? Format::kJpeg : FormatNamed(lower);
}

Picture Variant(base::ByteSource& original, int width, Format format, uint64_t max_pixels) {
  StartVips();
  const GiveBack give_back;
  const Source source(original);
  Open(source, max_pixels);
  return Write(source, width, format, kVariantQuality);
}

Picture Stripped(base::ByteSource& original, uint64_t max_pixels) {
  StartVips();
  const GiveBack give_back;
  const Source source(original);
  const Opened opened = Open(source, max_pixels);
  if (!opened.format) throw Unusable("kept as it is: a format that is not rewritten");
  // Only the first frame would be written back.
  if (opened.pages > 1) throw Unusable("kept as it is: an animation");
  return Write(source, VIPS_MAX_COORD, *opened.format, kStrippedQuality);
}

}  // namespace pictures
