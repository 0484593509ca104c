/*
 * Takes a staff member's decision on an article and serves the routes under /article-approvals.
 * Save resolves the caller from the token, builds the decision row and hands it to the articles
 * service, which changes the article and inserts the row in one transaction. Listing, showing,
 * updating and deleting go through the generic route helpers.
 */
#include "modules/articles/approvals.h"

#include "platform/api/routes.h"
#include "platform/resource/owners.h"

namespace article_approvals {

ArticleApprovals ArticleApprovalsService::Save(const ArticleApprovalsCreateRequest& request,
                                               const api::Bearer& bearer) const {
  const std::optional<users::Users> approver = users::UserOf(bearer, log_);
  // Without a known approver the row would have no approval_by, the column that later decides who
  // may update or delete it.
  if (!approver) throw base::InvalidInput("Invalid token: the approver named by the Authorization header is unknown");
  const std::optional<user_levels::UserLevels>& level = approver->user_levels;
  // Only the article, status and message come from the body; the level stays null for an approver
  // who has none.
  ArticleApprovals decision{.article_id = request.row.article_id,
                            .approval_by = approver->id,
                            .status_id = request.row.status_id,
                            .message = request.row.message,
                            .approval_at_level = level ? std::optional(level->level_number) : std::nullopt};
  // Level number and parent are passed as 0 when absent. The decision goes by reference, so the
  // insert can complete the row returned below.
  articles_.UpdateApproval(decision, approver->user_level_id, level ? level->level_number : 0,
                           level && level->parent_level_id ? *level->parent_level_id : 0);
  return decision;
}

void ArticleApprovalsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/article-approvals");
  g.Get("/", api::ListRoute<ArticleApprovalsQueryRequestContext>(service, "ArticleApprovals list successfully retrieved")).Staff();
  g.Get("/:id", api::ShowRoute(service, "ArticleApprovals successfully retrieved")).Staff();
  db::Executor& db = service.Repository().Table().Db();
  g.Post("/", api::CreateRoute<ArticleApprovalsCreateRequest>(
                  service, "ArticleApprovals successfully created"))
      .Summary("Decide on an article: 2 approves (up one level, or published), 3 rejects")
      .DecidesOn(resource::OwnerIn(db, "articles", "created_by_id",
                                   resource::BodyId<ArticleApprovalsCreateRequest>(
                                       [](const ArticleApprovalsCreateRequest& r) {
                                         // The article's creator is looked up by the id in the
                                         // body, as the path has none.
                                         return static_cast<uint64_t>(r.row.article_id);
                                       })))
      .Staff();
  // A decision row is its approver's.
  g.Put("/:id", api::UpdateRoute<ArticleApprovalsUpdateRequest>(
                    service, "ArticleApprovals successfully updated"))
      .OwnedBy(resource::OwnerIn(db, "article_approvals", "approval_by", resource::PathId()))
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ArticleApprovals successfully deleted"))
      .OwnedBy(resource::OwnerIn(db, "article_approvals", "approval_by", resource::PathId()))
      .Staff();
}

}  // namespace article_approvals
