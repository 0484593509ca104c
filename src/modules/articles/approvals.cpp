#include "modules/articles/approvals.h"

#include "platform/api/routes.h"

namespace article_approvals {

ArticleApprovals ArticleApprovalsService::Save(const ArticleApprovalsCreateRequest& request,
                                               const api::Bearer& bearer) const {
  const std::optional<users::Users> approver = users::UserOf(bearer, log_);
  if (!approver) throw base::InvalidInput("Invalid token: the approver named by the Authorization header is unknown");
  const std::optional<user_levels::UserLevels>& level = approver->user_levels;
  ArticleApprovals decision{.article_id = request.row.article_id,
                            .approval_by = approver->id,
                            .status_id = request.row.status_id,
                            .message = request.row.message,
                            .approval_at_level = level ? std::optional(level->level_number) : std::nullopt};
  articles_.UpdateApproval(decision, approver->user_level_id, level ? level->level_number : 0,
                           level && level->parent_level_id ? *level->parent_level_id : 0);
  return decision;
}

void ArticleApprovalsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/article-approvals");
  g.Get("/", api::ListRoute<ArticleApprovalsQueryRequestContext>(service, "ArticleApprovals list successfully retrieved")).Staff();
  g.Get("/:id", api::ShowRoute(service, "ArticleApprovals successfully retrieved")).Staff();
  g.Post("/", api::CreateRoute<ArticleApprovalsCreateRequest>(service, "ArticleApprovals successfully created"))
      .Summary("Decide on an article: 2 approves (up one level, or published), 3 rejects").Staff();
  g.Put("/:id", api::UpdateRoute<ArticleApprovalsUpdateRequest>(service, "ArticleApprovals successfully updated")).Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ArticleApprovals successfully deleted")).Staff();
}

}  // namespace article_approvals
