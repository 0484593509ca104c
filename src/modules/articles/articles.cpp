#include "modules/articles/articles.h"

#include "platform/api/routes.h"
#include "platform/resource/media.h"
#include "platform/storage/object_name.h"

namespace articles {
namespace {

constexpr std::string_view kDefaultThumbnail = "empty-image.jpg";
constexpr std::string_view kThumbnailFolder = "articles/thumbnail/";

// <stem without spaces>_<n>.<ext> under articles/thumbnail/<year>/<month>/.
resource::StoredName ThumbnailName(std::string_view upload_name) {
  const std::optional<std::string> extension = storage::FileExtension(upload_name);
  if (!extension) throw base::InvalidInput("the thumbnail's file name has no extension");
  const storage::NameSource& source = storage::DefaultNameSource();
  const std::string file_name =
      storage::UploadStem(upload_name) + "_" + std::to_string(source.random()) + "." + *extension;
  const storage::CalendarMonth month = source.today();
  return {file_name, std::string(kThumbnailFolder) + std::to_string(month.year) + "/" +
                         std::to_string(month.month) + "/" + file_name};
}

}  // namespace

std::optional<Articles> ArticlesRepository::FindByThumbnailName(std::string_view name) const {
  try {
    return table_.Query().Where("thumbnail_name = ?", name).First();
  } catch (const db::NotFound&) {
    return std::nullopt;
  }
}

void ArticlesRepository::SetThumbnail(uint64_t id, const std::string& name, const std::string& path) const {
  table_.Update(id, {db::Assignment{"thumbnail_name", db::ToParam(name)},
                     db::Assignment{"thumbnail_path", db::ToParam(path)}});
}

bool ArticlesService::SaveThumbnail(http::Ctx& c, uint64_t id) const {
  return resource::StoreUploads(
      c, minio_, "files",
      [&](const http::UploadedFile& file) {
        resource::StoredName name = ThumbnailName(file.filename);
        repo_.FindOne(id);  // the article must exist before anything is stored
        return name;
      },
      [&](const resource::StoredName& name) { return repo_.FindByThumbnailName(name.file_name).has_value(); },
      [&](const http::UploadedFile&, const resource::StoredName& name) {
        repo_.SetThumbnail(id, name.file_name, name.object_name);
      });
}

void ArticlesService::Viewer(http::Ctx& c, std::string_view name) const {
  std::string key = std::string(kThumbnailFolder) + std::string(kDefaultThumbnail);
  if (name != kDefaultThumbnail) {
    const std::optional<Articles> article = repo_.FindByThumbnailName(name);
    if (!article) throw db::NotFound();
    if (article->thumbnail_path) key = *article->thumbnail_path;
  }
  storage::StoredObject object;
  try {
    object = minio_.Open(key);
  } catch (const storage::Error& e) {
    if (e.stage() != storage::Stage::kConnect) throw;
    api::FileErrorReply(c, e.what());
    return;
  }
  resource::SendStored(c, std::move(object));
}

void ArticlesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/articles");
  g.Post("/thumbnail/:id", [this](http::Ctx& c) {
     const uint64_t id = api::ParseId(c.Param("id"));
     if (service.SaveThumbnail(c, id)) api::Ok(c, "Thumbnail of Articles successfully created");
   })
      .Files("files")
      .Summary("Upload the article's thumbnail (field files; the last file is kept)");
  g.Get("/thumbnail/viewer/:thumbnailName",
        [this](http::Ctx& c) { service.Viewer(c, c.Param("thumbnailName")); })
      .Produces("application/octet-stream")
      .Summary("The thumbnail's bytes (empty-image.jpg: the default picture)");
}

}  // namespace articles
