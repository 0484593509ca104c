// Articles: the filtered list, reads, creation routed by the creator's level into approval,
// partial update, banner flag, soft delete, counters, thumbnails and the publishing date; and the
// job that publishes articles whose date has come (when switched on). The statistics are in
// statistics.h.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/articles/approval_records.h"
#include "modules/article_categories/article_categories.h"
#include "modules/articles/records.h"
#include "modules/articles/statistics.h"
#include "modules/users/users.h"
#include "platform/db/id_list_cache.h"
#include "platform/db/query.h"
#include "platform/resource/media.h"
#include "platform/resource/module.h"

namespace articles {

class ArticlesRepository {
 public:
  // `search_cache_ids`: how many ranked search results (ids) the repository keeps; 0 keeps none.
  explicit ArticlesRepository(db::Database& db, size_t search_cache_ids = 0)
      : db_(db), table_(db), searches_(search_cache_ids) {}

  db::Database& Db() const { return db_; }

  std::vector<Articles> GetAll(ArticlesQueryRequest& req) const;
  // The count of a list from the totals kept as articles are written, when its filters allow.
  static std::optional<db::Statement> CountFromTotals(const ArticlesQueryRequest& req);
  Articles FindOne(uint64_t id) const { return table_.FindOne(id); }
  Articles FindByOldId(uint64_t old_id) const {
    return table_.Query().Where("old_id = ?", old_id).First();
  }
  // The first article (lowest id) whose thumbnail has this generated name.
  std::optional<Articles> FindByThumbnailName(std::string_view name) const;

  // The article, its first approval row and its category links, all or nothing.
  void Create(Articles& row, article_approvals::ArticleApprovals approval,
              const std::vector<int32_t>& category_ids) const;
  // Writes the given columns (and updated_at); returns whether a row was changed.
  void Update(uint64_t id, std::vector<db::Assignment> values) const { table_.Update(id, std::move(values), true); }
  // One column of an existing article, updated_at kept; NotFound when the article is missing.
  void Set(uint64_t id, std::string_view column, db::Param value) const;
  // view_count, share_count or comment_count raised by one in the statement itself.
  void Increment(uint64_t id, std::string_view counter) const;

  // What the replies add to the rows of a page, each in one statement.
  std::map<int32_t, std::string> CreatorNames(const std::vector<int32_t>& user_ids) const;
  std::map<int32_t, std::vector<article_files::ArticleFiles>> FilesOf(const std::vector<int32_t>& ids) const;
  struct Link {
    int32_t article_id = 0;
    std::optional<article_categories::ArticleCategories> category;
  };
  std::map<int32_t, std::vector<Link>> CategoriesOf(const std::vector<int32_t>& ids) const;

  // Articles with a publishing date that are active and not yet published.
  struct Scheduled {
    int32_t id = 0;
    std::string publish_schedule;
  };
  std::vector<Scheduled> ScheduledArticles() const;
  // The approval step and its decision row, all or nothing; NotFound when the article is missing.
  // `approving_level`, when set, is appended to has_approved_by in the statement itself.
  void Approve(const std::vector<db::Assignment>& changes, std::optional<int32_t> approving_level,
               article_approvals::ArticleApprovals& decision) const;
  // Publishes the article when it is still active and unpublished; whether this call did it.
  bool PublishIfDue(int32_t id) const;

 private:
  // The page of a ranked search (`ranked`: its conditions and rank order), from the ranked ids of
  // all its matches; none when they could not be kept current.
  std::optional<std::vector<Articles>> RankedPage(const db::Query<Articles>& ranked, api::Pagination& p) const;
  // The rows of `list`'s slice for the page, in its order, with the count; none when the articles
  // changed since the list was made. A `fresh` list was read by this request, just before.
  std::optional<std::vector<Articles>> PageOf(const db::IdListCache::List& list, bool fresh,
                                              api::Pagination& p) const;

  db::Database& db_;
  db::Table<Articles> table_;
  mutable db::IdListCache searches_;
};

class ArticlesService {
 public:
  ArticlesService(const ArticlesRepository& repo,
                  const article_categories::ArticleCategoriesRepository& categories,
                  const resource::Context& ctx)
      : repo_(repo),
        categories_(categories),
        minio_(ctx.minio),
        domain_(ctx.cfg.app.domain),
        log_(ctx.log) {}

  std::vector<ArticlesResponse> All(ArticlesQueryRequest& req) const;
  ArticlesResponse Show(uint64_t id, api::Published published) const { return ShowRow(repo_.FindOne(id), published); }
  ArticlesResponse ShowByOldId(uint64_t old_id, api::Published published) const {
    return ShowRow(repo_.FindByOldId(old_id), published);
  }
  Articles Save(const ArticlesCreateRequest& request, const api::Bearer& bearer) const;
  void Update(uint64_t id, const ArticlesUpdateRequest& request) const;
  void UpdateBanner(uint64_t id, bool is_banner) const { repo_.Set(id, "is_banner", db::ToParam(is_banner)); }
  void Delete(uint64_t id) const { repo_.Set(id, "is_active", db::ToParam(false)); }
  void PublishScheduling(uint64_t id, const std::string& date) const {
    repo_.Set(id, "publish_schedule", db::ToParam(date));
  }
  // Raises the counter of an activity type (2 view, 3 share, 4 comment) by one.
  void UpdateActivityCount(uint64_t id, int activity_type) const;
  // Applies an approver's decision to the article and stores the decision row, in one
  // transaction: 2 approves (one level up, or published above level 3), 3 rejects, any other
  // status changes nothing on the article.
  void UpdateApproval(article_approvals::ArticleApprovals& decision, int32_t approver_level_id,
                      int32_t approver_level_number, int32_t approver_parent_level_id) const;

  // Stores the thumbnails and records the last one on the article.
  void SaveThumbnail(const resource::Uploads& files, uint64_t id) const;
  // The thumbnail named `name` (empty-image.jpg: the default picture), opened as `request` asks;
  // for the public, only that of a published, active article (any other answers as a missing
  // name does).
  storage::StoredObject Viewer(std::string_view name, const resource::ViewerAsk& request,
                               api::Published published = {}) const;

  // Publishes every active, unpublished article whose publishing date has passed; texts that
  // are no date are logged once each.
  void PublishDue() const;

 private:
  ArticlesResponse ShowRow(Articles row, api::Published published) const {
    published.Check(row.is_publish);
    return Render({std::move(row)}).front();
  }
  std::vector<ArticlesResponse> Render(const std::vector<Articles>& rows) const;

  const ArticlesRepository& repo_;
  const article_categories::ArticleCategoriesRepository& categories_;
  const storage::MinioStorage& minio_;
  std::string domain_;
  logging::Logger log_;
  mutable std::mutex unparsed_mutex_;
  mutable std::set<std::pair<int32_t, std::string>> unparsed_;  // schedules already logged
};

class ArticlesModule : public resource::Module {
 public:
  explicit ArticlesModule(resource::Context& ctx);
  void Routes(api::Routes& routes) override;
  std::vector<resource::Job> Jobs() override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<Articles>()}; }

  ArticlesRepository repository;
  ArticlesService service;
  StatisticsRepository statistics_repository;
  StatisticsService statistics;

 private:
  bool publish_due_;
};

// "2024-05-17 08:30:00" read as UTC; none when the text is not of that form.
std::optional<records::Timestamp> ParseDateTime(std::string_view text);


}  // namespace articles
