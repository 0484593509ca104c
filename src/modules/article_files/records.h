// Article files: table row, requests, query and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/articles/shown.h"
#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace article_files {

struct ArticleFiles {
  static constexpr std::string_view kTable = "article_files";
  int32_t id = 0;
  int32_t article_id = 0;
  std::optional<std::string> upload_id;  // set by the asynchronous save only
  std::optional<std::string> file_path;  // object name in the bucket
  std::optional<std::string> file_url;
  std::optional<std::string> file_name;  // generated; the viewer's key
  std::optional<std::string> file_thumbnail;
  std::optional<std::string> file_alt;
  std::optional<std::string> width_pixel;
  std::optional<std::string> height_pixel;
  std::optional<std::string> size;  // bytes, as decimal text
  std::optional<int32_t> download_count;
  int32_t created_by_id = 0;
  int32_t status_id = 0;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // Only the columns are read from this list. The update request is written out below (it reads
  // both ids unsigned and a publishedAt that may not be null, and writes the optional texts only
  // when sent), and so is the reply (fileUrl is computed and never null; the upload id is left
  // out) and the filters (the file name is matched by LOWER(file_name) LIKE, the flag before the
  // status).
  static constexpr auto kFields = records::Declare(
      //             column            member                          key              type                       rules  appears in
      records::Field("id",             &ArticleFiles::id,             "id",            db::Serial,                "",    0),
      records::Field("article_id",     &ArticleFiles::article_id,     "articleId",     db::Int4,                  "",    0),
      records::Field("upload_id",      &ArticleFiles::upload_id,      "uploadId",      db::Varchar,               "",    0),
      records::Field("file_path",      &ArticleFiles::file_path,      "filePath",      db::Varchar,               "",    0),
      records::Field("file_url",       &ArticleFiles::file_url,       "fileUrl",       db::Varchar,               "",    0),
      records::Field("file_name",      &ArticleFiles::file_name,      "fileName",      db::Varchar,               "",    0),
      records::Field("file_thumbnail", &ArticleFiles::file_thumbnail, "fileThumbnail", db::Varchar,               "",    0),
      records::Field("file_alt",       &ArticleFiles::file_alt,       "fileAlt",       db::Varchar,               "",    0),
      records::Field("width_pixel",    &ArticleFiles::width_pixel,    "widthPixel",    db::Varchar,               "",    0),
      records::Field("height_pixel",   &ArticleFiles::height_pixel,   "heightPixel",   db::Varchar,               "",    0),
      records::Field("size",           &ArticleFiles::size,           "size",          db::Varchar,               "",    0),
      records::Field("download_count", &ArticleFiles::download_count, "downloadCount", db::Int4.Default("0"),     "",    0),
      records::Field("created_by_id",  &ArticleFiles::created_by_id,  "createdById",   db::Int4,                  "",    0),
      records::Field("status_id",      &ArticleFiles::status_id,      "statusId",      db::Int4,                  "",    0),
      records::Field("is_publish",     &ArticleFiles::is_publish,     "isPublish",     db::Bool.Default("false"), "",    0),
      records::Field("published_at",   &ArticleFiles::published_at,   "publishedAt",   db::TimestampNoTz,         "",    0),
      records::Field("is_active",      &ArticleFiles::is_active,      "isActive",      db::Bool.Default("true"),  "",    0),
      records::Field("created_at",     &ArticleFiles::created_at,     "createdAt",     db::CreatedAt,             "",    0),
      records::Field("updated_at",     &ArticleFiles::updated_at,     "updatedAt",     db::UpdatedAt,             "",    0));
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// The body of an update. The optional texts are written only when present.
struct ArticleFilesUpdateRequest {
  uint32_t id = 0;  // required by validation; the path's id selects the row
  uint32_t article_id = 0;
  int32_t status_id = 0;
  std::optional<std::string> file_path;
  std::optional<std::string> file_url;
  std::optional<std::string> file_name;
  std::optional<std::string> file_thumbnail;
  std::optional<std::string> file_alt;
  std::optional<std::string> width_pixel;
  std::optional<std::string> height_pixel;
  std::optional<std::string> size;
  std::optional<bool> is_publish;  // must be present; false is a value
  records::Timestamp published_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("articleId", article_id, "required");
    v("statusId", status_id, "required");
    v("filePath", file_path);
    v("fileUrl", file_url);
    v("fileName", file_name);
    v("fileThumbnail", file_thumbnail);
    v("fileAlt", file_alt);
    v("widthPixel", width_pixel);
    v("heightPixel", height_pixel);
    v("size", size);
    v("isPublish", is_publish, "required");
    v("publishedAt", published_at, "required");
  }
};

struct ArticleFilesQueryRequest {
  std::optional<int64_t> article_id;
  std::optional<std::string> file_name;
  std::optional<int64_t> status_id;
  std::optional<bool> is_publish;
  bool published_only = false;  // the public's view: published files of published, active articles
  api::Pagination pagination;

  void Where(db::Query<ArticleFiles>& q) const {
    if (article_id) q.Where("article_id = ?", *article_id);
    if (file_name) q.Where("LOWER(file_name) LIKE ?", db::LikePattern(*file_name));
    if (is_publish) q.Where("is_publish = ?", *is_publish);
    if (status_id) q.Where("status_id = ?", *status_id);
    if (published_only) {
      q.Where("is_publish = ?", true);
      q.Where(articles::ShownArticle("\"article_files\".\"article_id\""));
    }
  }
};

struct ArticleFilesQueryRequestContext {
  std::string article_id;
  std::string file_name;
  std::string status_id;
  std::string is_publish;

  template <class V>
  void Fields(V& v) {
    v("articleId", article_id);
    v("fileName", file_name);
    v("statusId", status_id);
    v("isPublish", is_publish);
  }
  ArticleFilesQueryRequest ToParamRequest() const {
    return {.article_id = api::IntFilter(article_id),
            .file_name = api::TextFilter(file_name),
            .status_id = api::IntFilter(status_id),
            .is_publish = api::BoolFilter(is_publish)};
  }
};

struct ArticleFilesResponse {
  int32_t id = 0;
  int32_t article_id = 0;
  std::optional<std::string> file_path;
  std::string file_url;
  std::optional<std::string> file_name;
  std::optional<std::string> file_thumbnail;
  std::optional<std::string> file_alt;
  std::optional<std::string> width_pixel;
  std::optional<std::string> height_pixel;
  std::optional<std::string> size;
  std::optional<int32_t> download_count;
  int32_t created_by_id = 0;
  int32_t status_id = 0;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  bool is_active = false;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("articleId", article_id);
    v("filePath", file_path);
    v("fileUrl", file_url);
    v("fileName", file_name);
    v("fileThumbnail", file_thumbnail);
    v("fileAlt", file_alt);
    v("widthPixel", width_pixel);
    v("heightPixel", height_pixel);
    v("size", size);
    v("downloadCount", download_count);
    v("createdById", created_by_id);
    v("statusId", status_id);
    v("isPublish", is_publish);
    v("publishedAt", published_at);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

// `domain` is the application's public address (app.domain); fileUrl is always built from it
// and the generated file name, never read from the row.
inline ArticleFilesResponse ArticleFilesResponseMapper(const ArticleFiles& row,
                                                       const std::string& domain) {
  return {.id = row.id,
          .article_id = row.article_id,
          .file_path = row.file_path,
          .file_url = domain + "/article-files/viewer/" + row.file_name.value_or(""),
          .file_name = row.file_name,
          .file_thumbnail = row.file_thumbnail,
          .file_alt = row.file_alt,
          .width_pixel = row.width_pixel,
          .height_pixel = row.height_pixel,
          .size = row.size,
          .download_count = row.download_count,
          .created_by_id = row.created_by_id,
          .status_id = row.status_id,
          .is_publish = row.is_publish,
          .published_at = row.published_at,
          .is_active = row.is_active,
          .created_at = row.created_at,
          .updated_at = row.updated_at};
}

}  // namespace article_files
