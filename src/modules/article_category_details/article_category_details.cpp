#include "modules/article_category_details/article_category_details.h"

#include <map>

#include "platform/api/routes.h"

namespace article_category_details {

std::vector<ArticleCategoryDetails> ArticleCategoryDetailsRepository::FindByArticleId(uint64_t article_id) const {
  std::vector<ArticleCategoryDetails> links =
      Table().Query().Where("article_id = ?", article_id).OrderBy("id", false).Find();
  if (links.empty()) return links;
  std::string ids;
  for (const ArticleCategoryDetails& link : links) ids += (ids.empty() ? "" : ",") + std::to_string(link.category_id);
  db::Table<article_categories::ArticleCategories> categories(Table().Db());
  std::map<int32_t, article_categories::ArticleCategories> by_id;
  for (auto& category : categories.Query().Where("id = ANY(?::int4[])", "{" + ids + "}").Find())
    by_id.emplace(category.id, std::move(category));
  for (ArticleCategoryDetails& link : links) {
    if (auto it = by_id.find(link.category_id); it != by_id.end()) link.category = it->second;
  }
  return links;
}

void ArticleCategoryDetailsRepository::Update(uint64_t id, const ArticleCategoryDetailsUpdateRequest& r) const {
  std::vector<db::Assignment> values = {
      {"article_id", db::ToParam(r.article_id)},
      {"category_id", db::ToParam(r.category_id)},
      {"is_active", db::ToParam(r.is_active)},
      {"updated_at", db::ToParam(r.updated_at.value_or(records::Now()))},
  };
  if (r.created_at) values.push_back({"created_at", db::ToParam(*r.created_at)});
  Table().Update(id, std::move(values));
}

void ArticleCategoryDetailsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/article-category-details");
  g.Get("/", api::ListRoute(service, "ArticleCategoryDetails list successfully retrieved")).Public();
  g.Get("/:id", api::ShowRoute(service, "ArticleCategoryDetails successfully retrieved")).Public();
  g.Post("/", api::CreateRoute<ArticleCategoryDetailsCreateRequest>(service, "ArticleCategoryDetails successfully created")).Staff();
  g.Put("/:id", api::UpdateRoute<ArticleCategoryDetailsUpdateRequest>(service, "ArticleCategoryDetails successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ArticleCategoryDetails successfully deleted")).Staff();
}

}  // namespace article_category_details
