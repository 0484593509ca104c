// The rule that names an uploaded file in the bucket, shared by every module that stores
// uploads: <prefix>/upload/<year>/<month>/<stem>_<n>.<ext>.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

struct CalendarMonth {
  int year = 0;
  int month = 0;  // 1-12
};

// The clock and random source the rule draws from; tests put fixed ones in.
struct NameSource {
  std::function<CalendarMonth()> today;  // the server's local calendar month
  std::function<uint32_t()> random;      // uniform in 0..999999
};

// The server's local time and a per-thread generator seeded from the OS.
const NameSource& DefaultNameSource();

// The text after the last slash or backslash.
std::string_view BaseName(std::string_view file_name);

// Lexical path cleaning: repeated separators, "." elements and ".." elements that follow a
// name are removed; an empty result is ".".
std::string CleanPath(std::string_view path);

// The extension of the file's own name: the text after the last "." of its base name, without
// the dot, case kept. None when the base name has no ".".
std::optional<std::string> FileExtension(std::string_view file_name);

// The base name without its extension, cleaned ("My File.png" -> "My File").
std::string FileTitle(std::string_view file_name);

// The base name with every space removed, without its extension, cleaned
// ("My File.png" -> "MyFile", ".png" -> ".").
std::string UploadStem(std::string_view file_name);

// The longest stem and extension a stored name keeps, in bytes (a stored name stays under 200).
inline constexpr size_t kMaxStemBytes = 150;
inline constexpr size_t kMaxExtensionBytes = 32;

// The longest start of `text` of at most `max_bytes` bytes that ends between two UTF-8
// characters (all of it when it fits).
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

struct UploadName {
  std::string file_name;    // stem + "_" + n + "." + ext: the last element of object_name
  std::string object_name;  // prefix + "/upload/<year>/<month>/" + file_name
  uint32_t number = 0;      // n
};

// Names an upload called `file_name` (as the client sent it) under `prefix` ("banners", ...).
// A name without extension gets stem + "_" + n, with no dot. The stem and extension are cut to
// kMaxStemBytes and kMaxExtensionBytes.
UploadName MakeUploadName(std::string_view prefix, std::string_view file_name,
                          const NameSource& source = DefaultNameSource());

}  // namespace storage
