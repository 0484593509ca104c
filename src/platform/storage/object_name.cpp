/*
 * Turns a client's file name into the key its upload is stored under. MakeUploadName draws a
 * number and a month from a NameSource, and the name itself loses its directories, spaces and
 * extension, is cleaned and is cut to a byte limit. The helpers work on text alone and touch no
 * file system. Those returning a string_view point into their argument, which must outlive the
 * result.
 */
#include "platform/storage/object_name.h"

#include <ctime>
#include <random>
#include <vector>

namespace storage {

const NameSource& DefaultNameSource() {
  static const NameSource source{
      .today =
          [] {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become 2025 and 1.
            return CalendarMonth{.year = local.tm_year + 1900, .month = local.tm_mon + 1};
          },
      .random =
          [] {
            // One generator per thread, so concurrent uploads need no lock.
            thread_local std::mt19937 generator{std::random_device{}()};
            return std::uniform_int_distribution<uint32_t>(0, 999999)(generator);
          },
  };
  return source;
}

std::string_view BaseName(std::string_view file_name) {
  const size_t cut = file_name.find_last_of("/\\");
  return cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  // Keeps those entries from being popped: in "../a/../.." the second ".." removes "a", but the
  // third finds only the kept one and is added, giving "../..". A rooted path drops the excess
  // instead, so "/.." becomes "/".
  size_t kept_dotdots = 0;  // leading ".." of a relative path, which stay
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // redundant
    } else if (part == "..") {
      if (parts.size() > kept_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++kept_dotdots;
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A trailing dot gives an empty extension rather than none: "a." and "a" differ here.
std::optional<std::string> FileExtension(std::string_view file_name) {
  const std::string_view base = BaseName(file_name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(base.substr(dot + 1));
}

namespace {
std::string_view WithoutExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}
}  // namespace

std::string FileTitle(std::string_view file_name) {
  return CleanPath(WithoutExtension(BaseName(file_name)));
}

std::string UploadStem(std::string_view file_name) {
  std::string base;
  for (char ch : BaseName(file_name))
    if (ch != ' ') base += ch;
  return CleanPath(WithoutExtension(base));
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[at] is the first byte cut off. While it is a continuation byte the cut moves back, so a
  // two-byte character after "a", limited to 2 bytes, leaves just "a".
  size_t at = max_bytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;  // inside a character
  return text.substr(0, at);
}

UploadName MakeUploadName(std::string_view prefix, std::string_view file_name, const NameSource& source) {
  UploadName name;
  name.number = source.random();
  // Object keys end at 1,024 bytes and many stores keep a key's last part as a file name (255
  // bytes): however long the client's name, the stored one stays short.
  name.file_name = std::string(Utf8Prefix(UploadStem(file_name), kMaxStemBytes)) + "_" + std::to_string(name.number);
  if (auto extension = FileExtension(file_name)) name.file_name += "." + std::string(Utf8Prefix(*extension, kMaxExtensionBytes));
  const CalendarMonth month = source.today();
  // The month is not zero-padded: "My File.png" under "banners" with number 42 in January 2025
  // becomes "banners/upload/2025/1/MyFile_42.png".
  name.object_name = std::string(prefix) + "/upload/" + std::to_string(month.year) + "/" +
                     std::to_string(month.month) + "/" + name.file_name;
  return name;
}

}  // namespace storage
