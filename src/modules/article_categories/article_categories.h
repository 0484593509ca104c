// Article categories: a tree of categories with lookups by id, former id and slug, a list
// narrowed to the caller's level group, and a thumbnail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/article_categories/records.h"
#include "modules/users/users.h"
#include "platform/resource/crud.h"
#include "platform/resource/media.h"
#include "platform/resource/module.h"

namespace article_categories {

class ArticleCategoriesRepository : public resource::Repository<ArticleCategories> {
 public:
  explicit ArticleCategoriesRepository(db::Executor& ex) : Repository(ex, {.soft_delete = true}) {}
  std::vector<ArticleCategories> GetAll(ArticleCategoriesQueryRequest& req) const;
  // The first category (lowest id) with `column` = value, active or not; NotFound when none.
  ArticleCategories FindOneBy(std::string_view column, std::string_view value) const;
  void Update(uint64_t id, const ArticleCategories& row) const;
  void SetThumbnail(uint64_t id, const std::string& path) const;
  bool ThumbnailPathTaken(const std::string& path) const;
  // How many categories, active or not, `ids` name (each id counted once).
  size_t CountByIds(const std::vector<int32_t>& ids) const;
};

class ArticleCategoriesService {
 public:
  ArticleCategoriesService(const ArticleCategoriesRepository& repo, const resource::Context& ctx)
      : repo_(repo), minio_(ctx.minio), domain_(ctx.cfg.app.domain), log_(ctx.log) {}

  std::vector<ArticleCategoriesResponse> All(ArticleCategoriesQueryRequest& req, const api::Bearer& bearer) const;
  // Single reads; with `published` only, an unpublished category is not found.
  ArticleCategoriesResponse Show(uint64_t id, api::Published published) const;
  ArticleCategoriesResponse ShowByOldId(uint64_t old_id, api::Published published) const;
  ArticleCategoriesResponse ShowBySlug(std::string_view slug, api::Published published) const;
  ArticleCategories Save(const ArticleCategoriesCreateRequest& request, const api::Bearer& bearer) const;
  void Update(uint64_t id, const ArticleCategoriesUpdateRequest& request) const;
  void Delete(uint64_t id) const { repo_.Delete(id); }
  // Stores the thumbnails and records the last one on the category.
  void SaveThumbnail(const resource::Uploads& files, uint64_t id) const;
  // The thumbnail of category `id`, opened as `request` asks; none when it has none.
  // For the public, only the thumbnail of a published category (any other answers as a missing
  // category does).
  std::optional<storage::StoredObject> Viewer(uint64_t id, const resource::ViewerAsk& request,
                                              api::Published published = {}) const;

 private:
  ArticleCategoriesResponse Map(const ArticleCategories& row) const {
    return ArticleCategoriesResponseMapper(row, domain_);
  }
  ArticleCategoriesResponse MapVisible(const ArticleCategories& row, api::Published published) const {
    published.Check(row.is_publish);
    return Map(row);
  }

  const ArticleCategoriesRepository& repo_;
  const storage::MinioStorage& minio_;
  std::string domain_;
  logging::Logger log_;
};

class ArticleCategoriesModule : public resource::Module {
 public:
  explicit ArticleCategoriesModule(resource::Context& ctx)
      : repository(ctx.db), service(repository, ctx) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<ArticleCategories>()}; }

  ArticleCategoriesRepository repository;
  ArticleCategoriesService service;
};

}  // namespace article_categories
