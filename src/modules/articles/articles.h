// Articles: the table and, for now, the thumbnail upload and viewer of the article group.
#pragma once

#include <optional>
#include <string_view>

#include "modules/articles/records.h"
#include "platform/db/query.h"
#include "platform/resource/module.h"

namespace articles {

class ArticlesRepository {
 public:
  explicit ArticlesRepository(db::Executor& ex) : table_(ex) {}
  Articles FindOne(uint64_t id) const { return table_.FindOne(id); }
  // The first article (lowest id) whose thumbnail has this generated name.
  std::optional<Articles> FindByThumbnailName(std::string_view name) const;
  void SetThumbnail(uint64_t id, const std::string& name, const std::string& path) const;

 private:
  db::Table<Articles> table_;
};

class ArticlesService {
 public:
  ArticlesService(const ArticlesRepository& repo, const storage::MinioStorage& minio)
      : repo_(repo), minio_(minio) {}
  // Stores the thumbnails under the form's "files" and records the last one on the article.
  // False when the store could not be reached (the reply is written).
  bool SaveThumbnail(http::Ctx& c, uint64_t id) const;
  // Streams the thumbnail named `name` ("empty-image.jpg": the default picture).
  void Viewer(http::Ctx& c, std::string_view name) const;

 private:
  const ArticlesRepository& repo_;
  const storage::MinioStorage& minio_;
};

class ArticlesModule : public resource::Module {
 public:
  explicit ArticlesModule(resource::Context& ctx) : repository(ctx.db), service(repository, ctx.minio) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<Articles>()}; }

  ArticlesRepository repository;
  ArticlesService service;
};

}  // namespace articles
