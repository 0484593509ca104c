// Article approvals: decisions on articles. A decision moves the article up one level, publishes
// or rejects it, and is stored with it in one transaction. They live beside the articles they
// decide on, as a module of their own (/article-approvals).
#pragma once

#include <string_view>

#include "modules/articles/approval_records.h"
#include "modules/articles/articles.h"
#include "modules/users/users.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace article_approvals {

class ArticleApprovalsRepository : public resource::Repository<ArticleApprovals> {
 public:
  explicit ArticleApprovalsRepository(db::Executor& ex)
      : Repository(ex, {.update_columns = records::UpdatedColumns<ArticleApprovals>()}) {}
};

class ArticleApprovalsService
    : public resource::Crud<ArticleApprovals, ArticleApprovalsResponse, &records::ReplyOf<ArticleApprovalsResponse>,
                            resource::Created::kStoredRow, ArticleApprovalsRepository> {
 public:
  ArticleApprovalsService(db::Executor& ex, const articles::ArticlesService& articles, const resource::Context& ctx)
      : Crud(ex), articles_(articles), log_(ctx.log) {}
  // The caller's decision, applied to the article and stored.
  ArticleApprovals Save(const ArticleApprovalsCreateRequest& request, const api::Bearer& bearer) const;

 private:
  const articles::ArticlesService& articles_;
  logging::Logger log_;
};

class ArticleApprovalsModule : public resource::Module {
 public:
  explicit ArticleApprovalsModule(resource::Context& ctx)
      : service(ctx.db, ctx.Get<articles::ArticlesModule>().service, ctx) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<ArticleApprovals>()}; }

  ArticleApprovalsService service;
};

}  // namespace article_approvals
