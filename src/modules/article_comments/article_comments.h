// Article comments: signed-in users comment on articles (a comment may answer another); a
// comment starts hidden and a review decides its status and whether it is public.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "modules/article_comments/records.h"
#include "modules/articles/articles.h"
#include "modules/articles/shown.h"
#include "modules/users/users.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace article_comments {

class ArticleCommentsRepository : public resource::Repository<ArticleComments> {
 public:
  explicit ArticleCommentsRepository(db::Executor& ex) : Repository(ex, {.soft_delete = true}) {}

  // Active comments matching the filters; the public's view keeps the public comments of
  // published, active articles.
  std::vector<ArticleComments> GetAll(ArticleCommentsQueryRequest& query) const;

  // The comment's text and links; parent_id only when given.
  void Update(uint64_t id, const ArticleCommentsUpdateRequest& request) const;
  // A review: status, review time and public flag.
  void Review(uint64_t id, int32_t status_id) const;
};

class ArticleCommentsService {
 public:
  ArticleCommentsService(db::Database& db, const articles::ArticlesRepository& articles,
                         const users::UsersRepository& users, logging::Logger log)
      : repo_(db), articles_(articles), users_(users), log_(log) {}

  std::vector<ArticleCommentsResponse> All(ArticleCommentsQueryRequest& query) const {
    return Render(repo_.GetAll(query));
  }
  ArticleCommentsResponse Show(uint64_t id, api::Published published) const {
    ArticleComments row = repo_.FindOne(id);
    published.Check(row.is_public);
    if (published.only) published.Check(articles::ArticleShown(repo_.Table().Db(), row.article_id));
    return Render({std::move(row)}).front();
  }
  // Stores the caller's comment on an existing article, hidden until reviewed. Refused before
  // any write when the request's bearer names no user.
  ArticleComments Save(const ArticleCommentsCreateRequest& request, const api::Bearer& bearer) const;
  void Update(uint64_t id, const ArticleCommentsUpdateRequest& request) const;
  void Delete(uint64_t id) const { repo_.Delete(id); }
  // Status 1 or 2 makes the comment public, any other hides it.
  void Approval(const ArticleCommentsApprovalRequest& request) const {
    repo_.Review(request.id, request.status_id);
  }

  const ArticleCommentsRepository& Repository() const { return repo_; }

 private:
  // Replies with the authors' names, read in one statement for all rows.
  std::vector<ArticleCommentsResponse> Render(const std::vector<ArticleComments>& rows) const;

  ArticleCommentsRepository repo_;
  const articles::ArticlesRepository& articles_;
  const users::UsersRepository& users_;
  logging::Logger log_;
};

class ArticleCommentsModule : public resource::Module {
 public:
  explicit ArticleCommentsModule(resource::Context& ctx)
      : service(ctx.db, ctx.Get<articles::ArticlesModule>().repository,
                ctx.Get<users::UsersModule>().repository, ctx.log) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<ArticleComments>()}; }

  ArticleCommentsService service;
};

}  // namespace article_comments
