#include "platform/resource/media.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/response.h"
#include "platform/base/errors.h"

namespace resource {

bool IsActiveContent(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml" ||
         type == "text/xml" || type == "application/xml" || type.ends_with("+xml");
}

void SendStored(http::Ctx& c, storage::StoredObject object) {
  c.Set("X-Content-Type-Options", "nosniff");
  if (IsActiveContent(object.content_type)) c.Set("Content-Security-Policy", "sandbox");
  c.Status(200);
  c.SendStream(std::move(object.body), object.content_type);
}

namespace {

// Gives up redrawing a name after this many tries: the numbers are nearly all taken.
constexpr int kNameDraws = 100;

bool HasControlCharacter(std::string_view text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

}  // namespace

bool StoreUploads(http::Ctx& c, const storage::MinioStorage& minio, std::string_view field,
                  const std::function<StoredName(const http::UploadedFile&)>& name_for,
                  const std::function<bool(const StoredName&)>& taken,
                  const std::function<void(const http::UploadedFile&, const StoredName&)>& record) {
  const std::vector<const http::UploadedFile*> files = c.FormBody().Files(field);
  if (files.empty()) return true;
  std::optional<storage::MinioClient> client;
  try {
    client = minio.ConnectMinio();
  } catch (const storage::Error& e) {
    api::FileErrorReply(c, e.what());
    return false;
  }
  for (const http::UploadedFile* file : files) {
    if (HasControlCharacter(file->filename))
      throw base::InvalidInput("the file name holds a control character");
    StoredName name = name_for(*file);
    for (int draw = 1; taken(name); ++draw) {
      if (draw == kNameDraws) throw base::Conflict("no free file name left for " + name.file_name);
      name = name_for(*file);
    }
    client->PutObject(minio.Bucket(), name.object_name, file->data);
    record(*file, name);
  }
  return true;
}

}  // namespace resource
