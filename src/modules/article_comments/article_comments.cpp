/*
 * Stores, lists, edits and reviews comments on articles. A new comment needs a signed-in caller
 * and an existing article, and a separate review step then sets its status and whether it is
 * public. Render turns stored rows into replies by adding the authors' names, fetched together.
 * Update and delete are tied to the comment's author by the id in the path, while approval looks
 * the author up by the id in the body.
 */
#include "modules/article_comments/article_comments.h"

#include "platform/api/response.h"
#include "platform/api/routes.h"
#include "platform/resource/owners.h"

namespace article_comments {

std::vector<ArticleComments> ArticleCommentsRepository::GetAll(
    ArticleCommentsQueryRequest& query) const {
  db::Query<ArticleComments> q = Table().Query();
  // Inactive comments are left out for every caller, whatever the request filters by. These
  // conditions all have to be in place before Page runs, so that the page is cut from the narrowed
  // list.
  q.Where("is_active = ?", true);
  query.Where(q);
  if (query.published_only) q.Where(articles::ShownArticle("\"article_comments\".\"article_id\""));
  return resource::Page(q, query.pagination);
}

// Changes the text, the article and possibly the parent. The status, approval time and public flag
// are not written here; Review sets those.
void ArticleCommentsRepository::Update(uint64_t id,
                                       const ArticleCommentsUpdateRequest& request) const {
  std::vector<db::Assignment> values = {
      {"message", db::ToParam(request.message)},
      {"article_id", db::ToParam(request.article_id)},
  };
  // Leaving out the parent keeps the stored one and does not clear it.
  if (request.parent_id) values.push_back({"parent_id", db::ToParam(request.parent_id)});
  Table().Update(id, std::move(values), /*touch_updated_at=*/true);
}

// Writes the status and the public flag in one update so that they cannot drift apart: status 2
// stores is_public true, status 3 stores false. approved_at is set for any status, so it holds the
// time of the last review even when that review hid the comment.
void ArticleCommentsRepository::Review(uint64_t id, int32_t status_id) const {
  Table().Update(id,
                 {{"status_id", db::ToParam(status_id)},
                  {"approved_at", db::ToParam(records::Now())},
                  {"is_public", db::ToParam(status_id == 1 || status_id == 2)}},
                 /*touch_updated_at=*/true);
}

ArticleComments ArticleCommentsService::Save(const ArticleCommentsCreateRequest& request,
                                             const api::Bearer& bearer) const {
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  if (!caller)
    throw base::InvalidInput("Invalid token: a comment is written by a signed-in user, and the "
                     "Authorization header names none");
  // Called for its exception, and the row it returns is dropped. It must come before Create, or a
  // comment on a missing article would be stored.
  articles_.FindOne(request.article_id);  // "record not found" for a missing article
  ArticleComments row = request.ToEntity();
  // Set after ToEntity, so the author is the caller whatever the entity held before.
  row.comment_from = caller->id;
  repo_.Create(row);
  return row;
}

void ArticleCommentsService::Update(uint64_t id,
                                    const ArticleCommentsUpdateRequest& request) const {
  // An update may move the comment to another article, so the new target has to exist as well.
  articles_.FindOne(request.article_id);
  repo_.Update(id, request);
}

// Keeps the order of the rows and fetches the names with at most one query, however many comments
// there are.
std::vector<ArticleCommentsResponse> ArticleCommentsService::Render(
    const std::vector<ArticleComments>& rows) const {
  // Repeated authors are kept: comments by users 4, 9 and 4 send all three ids, and the query
  // still returns each user once.
  std::vector<int32_t> author_ids;
  for (const ArticleComments& row : rows)
    if (row.comment_from) author_ids.push_back(*row.comment_from);
  std::map<int32_t, std::string> names;
  // With no authors there is nothing to look up, so the query is skipped.
  if (!author_ids.empty())
    for (users::Users& user :
         users_.Table().Query().Where("id = ANY(?::int4[])", author_ids).Find())
      names[user.id] = std::move(user.fullname);
  std::vector<ArticleCommentsResponse> out;
  out.reserve(rows.size());
  for (const ArticleComments& row : rows) {
    // A comment without an author and one whose user was not found both end up at names.end(), and
    // both get an empty name.
    const auto name = row.comment_from ? names.find(*row.comment_from) : names.end();
    out.push_back(ArticleCommentsResponseMapper(row, name == names.end() ? "" : name->second));
  }
  return out;
}

void ArticleCommentsModule::Routes(api::Routes& routes) {
  db::Executor& db = service.Repository().Table().Db();
  // Reads the comment id from the path, so it suits the "/:id" routes. Approval has no id in its
  // path and builds its own lookup from the body.
  const api::OwnerLookup author =
      resource::OwnerIn(db, "article_comments", "comment_from", resource::PathId());
  api::Group g = routes.MakeGroup("/article-comments");
  g.Get("/", api::ListRoute<ArticleCommentsQueryRequestContext>(
                 service, "ArticleComments list successfully retrieved")).PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "ArticleComments successfully retrieved")).PublishedForPublic();
  // Comments are written by signed-in users: the token is checked before the handler, which
  // takes the caller as the author.
  g.Post("/", api::CreateRoute<ArticleCommentsCreateRequest>(
                  service, "ArticleComments successfully created"))
      .Summary("Comment on an article as the caller; stored hidden, with status 0").Staff();
  g.Put("/:id", api::UpdateRoute<ArticleCommentsUpdateRequest>(
                    service, "ArticleComments successfully updated"))
      .OwnedBy(author)
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ArticleComments successfully deleted"))
      .OwnedBy(author)
      .Staff();
  // The handler captures this, so the module has to outlive the routes it registers.
  g.Post("/approval", api::BodyRoute<ArticleCommentsApprovalRequest>(
                          [this](http::Ctx& c, const ArticleCommentsApprovalRequest& request) {
                            service.Approval(request);
                            api::Ok(c, "ArticleComments successfully reviewed");
                          }))
      .Success("ArticleComments successfully reviewed")
      .Summary("Review a comment: status 1 or 2 makes it public, any other status hides it")
      .DecidesOn(resource::OwnerIn(
          db, "article_comments", "comment_from",
          resource::BodyId<ArticleCommentsApprovalRequest>(
              [](const ArticleCommentsApprovalRequest& r) { return uint64_t{r.id}; })))
      .Staff();
}

}  // namespace article_comments
