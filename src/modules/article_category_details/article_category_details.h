// Article-category links: the five standard endpoints (hard delete) and the links of one
// article with their categories, for the articles module.
#pragma once

#include <vector>

#include "modules/article_category_details/records.h"
#include "platform/api/access.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace article_category_details {

class ArticleCategoryDetailsRepository : public resource::Repository<ArticleCategoryDetails> {
 public:
  explicit ArticleCategoryDetailsRepository(db::Executor& ex) : Repository(ex, {.ordered = false}) {}
  // The page of links; the public's view (`published_only`) keeps those of published, active
  // articles.
  std::vector<ArticleCategoryDetails> GetAll(api::Pagination& p, bool published_only) const;
  // Every link of the article, active or not, each with its category when that exists: two
  // statements whatever the number of links.
  std::vector<ArticleCategoryDetails> FindByArticleId(uint64_t article_id) const;
  void Update(uint64_t id, const ArticleCategoryDetailsUpdateRequest& request) const;
};

class ArticleCategoryDetailsService
    : public resource::Crud<ArticleCategoryDetails, ArticleCategoryDetailsResponse,
                            &records::ReplyOf<ArticleCategoryDetailsResponse>, resource::Created::kNothing,
                            ArticleCategoryDetailsRepository> {
 public:
  using Crud::Crud;
  // For the public, only the links of published, active articles: any other answers as missing.
  std::vector<ArticleCategoryDetailsResponse> All(api::Pagination& p,
                                                  api::Published published) const;
  ArticleCategoryDetailsResponse Show(uint64_t id, api::Published published) const;
  void Update(uint64_t id, const ArticleCategoryDetailsUpdateRequest& request) const {
    Repository().Update(id, request);
  }
};

class ArticleCategoryDetailsModule
    : public resource::CrudModule<ArticleCategoryDetailsService, ArticleCategoryDetails> {
 public:
  explicit ArticleCategoryDetailsModule(resource::Context& ctx) : CrudModule(ctx) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace article_category_details
