// Media types by extension for the file viewers.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/storage/storage.h"

namespace storage {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr const char* kHostTable = "/etc/mime.types";

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which bytes above 0x7f become where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The common web types, then every extension the host registers that is not among them.
const std::unordered_map<std::string, std::string>& Table() {
  // Built once, at the first lookup, and read-only afterwards, so threads share it without a lock;
  // later edits to the host's table are not seen until the process restarts.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t = {
        {"avif", "image/avif"},
        {"css", "text/css; charset=utf-8"},
        {"gif", "image/gif"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"wasm", "application/wasm"},
        {"webp", "image/webp"},
        {"xml", "text/xml; charset=utf-8"},
    };
    // If the file cannot be opened, the first getline fails and the built-in types stand alone.
    std::ifstream file(kHostTable);
    std::string line;
    while (std::getline(file, line)) {
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, extension;
      // Skips lines that are blank or were only a comment. A line such as "image/png png x" gives
      // its type to both "png" and "x".
      if (!(words >> type)) continue;
      while (words >> extension) t.emplace(Lower(extension), type);  // the first entry wins
    }
    return t;
  }();
  return table;
}

}  // namespace

// Returns the text after the last dot with its case kept; a name ending in a dot gives an empty
// extension, as one without a dot does.
std::string ObjectExtension(std::string_view object_name) {
  const size_t last = object_name.rfind('.');
  if (last == std::string_view::npos) return "";
  if (last == 0) return "";  // ".hidden": one dot, at the start
  return std::string(object_name.substr(last + 1));
}

std::string ContentTypeForExtension(std::string_view extension) {
  if (extension.empty()) return std::string(kOctetStream);
  const auto& table = Table();
  // Keys are lower case, so "photo.PNG" is looked up as "png" and found as image/png.
  const auto it = table.find(Lower(extension));
  return it == table.end() ? std::string(kOctetStream) : it->second;
}

std::string ContentTypeFor(std::string_view object_name) {
  return ContentTypeForExtension(ObjectExtension(object_name));
}

}  // namespace storage
