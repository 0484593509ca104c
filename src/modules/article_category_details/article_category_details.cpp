/*
 * Reads and updates the links between articles and categories and sets up their endpoints. Public
 * reads depend on whether the linked article is shown: the list puts that test into its SQL, while
 * a single read fetches the link first and then checks its article. Writes are tied to the creator
 * of the article, found through the stored link for update and delete and through the article id
 * in the body for create. FindByArticleId stands apart from the endpoints here and is the method
 * that fills in each link's category.
 */
#include "modules/article_category_details/article_category_details.h"

#include <map>

#include "modules/articles/shown.h"
#include "platform/api/routes.h"
#include "platform/resource/owners.h"

namespace article_category_details {

std::vector<ArticleCategoryDetails> ArticleCategoryDetailsRepository::FindByArticleId(uint64_t article_id) const {
  std::vector<ArticleCategoryDetails> links =
      Table().Query().Where("article_id = ?", article_id).OrderBy("id", false).Find();
  if (links.empty()) return links;
  std::string ids;
  // Builds the inside of a PostgreSQL array literal: links to categories 3, 7 and 3 give "3,7,3",
  // sent below as "{3,7,3}". The repeated 3 does no harm, because ANY tests membership and returns
  // that category once.
  for (const ArticleCategoryDetails& link : links) ids += (ids.empty() ? "" : ",") + std::to_string(link.category_id);
  db::Table<article_categories::ArticleCategories> categories(Table().Db());
  std::map<int32_t, article_categories::ArticleCategories> by_id;
  for (auto& category : categories.Query().Where("id = ANY(?::int4[])", "{" + ids + "}").Find())
    by_id.emplace(category.id, std::move(category));
  for (ArticleCategoryDetails& link : links) {
    // Copied, not moved: two links may name the same category, and a move would leave the second
    // one with an emptied record. A link whose category was not found stays in the result with
    // category unset.
    if (auto it = by_id.find(link.category_id); it != by_id.end()) link.category = it->second;
  }
  return links;
}

std::vector<ArticleCategoryDetails> ArticleCategoryDetailsRepository::GetAll(
    api::Pagination& p, bool published_only) const {
  db::Query<ArticleCategoryDetails> q = Table().Query();
  // Added before the page is cut, so links of hidden articles take up no places on it. The column
  // carries its table name to stay bound to this table whatever tables the condition brings in.
  if (published_only)
    q.Where(articles::ShownArticle("\"article_category_details\".\"article_id\""));
  return resource::Page(q, p, /*ordered=*/false);
}

std::vector<ArticleCategoryDetailsResponse> ArticleCategoryDetailsService::All(
    api::Pagination& p, api::Published published) const {
  std::vector<ArticleCategoryDetailsResponse> out;
  for (const ArticleCategoryDetails& row : Repository().GetAll(p, published.only))
    out.push_back(records::ReplyOf<ArticleCategoryDetailsResponse>(row));
  return out;
}

ArticleCategoryDetailsResponse ArticleCategoryDetailsService::Show(uint64_t id,
                                                                   api::Published published) const {
  const ArticleCategoryDetails row = Repository().FindOne(id);
  // The link has to be read first, since it holds the article id. Callers who are not limited to
  // published content skip the article check.
  if (published.only)
    published.Check(articles::ArticleShown(Repository().Table().Db(), row.article_id));
  return records::ReplyOf<ArticleCategoryDetailsResponse>(row);
}

// The row is chosen by the id argument. The article, category and active flag are written on each
// call, so the request must carry their full values and not just the changes.
void ArticleCategoryDetailsRepository::Update(uint64_t id, const ArticleCategoryDetailsUpdateRequest& r) const {
  std::vector<db::Assignment> values = {
      {"article_id", db::ToParam(r.article_id)},
      {"category_id", db::ToParam(r.category_id)},
      {"is_active", db::ToParam(r.is_active)},
      {"updated_at", db::ToParam(r.updated_at.value_or(records::Now()))},
  };
  // Added only when sent, so an ordinary update keeps the stored creation time. updated_at
  // differs: when it is not sent, the current time is written.
  if (r.created_at) values.push_back({"created_at", db::ToParam(*r.created_at)});
  Table().Update(id, std::move(values));
}

void ArticleCategoryDetailsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/article-category-details");
  g.Get("/", api::ListRoute(service, "ArticleCategoryDetails list successfully retrieved"))
      .PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "ArticleCategoryDetails successfully retrieved"))
      .PublishedForPublic();
  // A link is its article's: the article's creator owns it.
  db::Executor& db = service.Repository().Table().Db();
  // The LEFT JOIN keeps a link whose article is gone: the query then returns one row with a null
  // creator, while an unknown link id returns no row.
  const api::OwnerLookup article_creator =
      resource::OwnerOf(db,
                        "SELECT a.created_by_id FROM article_category_details d LEFT JOIN articles "
                        "a ON a.id = d.article_id "
                        "WHERE d.id = $1",
                        resource::PathId());
  // There is no link to look up yet, so ownership is decided by the article named in the body.
  g.Post("/", api::CreateRoute<ArticleCategoryDetailsCreateRequest>(
                  service, "ArticleCategoryDetails successfully created"))
      .OwnedBy(resource::OwnerIn(db, "articles", "created_by_id",
                                 resource::BodyId<ArticleCategoryDetailsCreateRequest>(
                                     [](const ArticleCategoryDetailsCreateRequest& r) {
                                       return static_cast<uint64_t>(r.row.article_id);
                                     })))
      .Staff();
  g.Put("/:id", api::UpdateRoute<ArticleCategoryDetailsUpdateRequest>(
                    service, "ArticleCategoryDetails successfully updated"))
      .OwnedBy(article_creator)
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ArticleCategoryDetails successfully deleted"))
      .OwnedBy(article_creator)
      .Staff();
}

}  // namespace article_category_details
