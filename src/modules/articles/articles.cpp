#include "modules/articles/articles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "modules/article_category_details/records.h"
#include "platform/api/routes.h"
#include "platform/resource/media.h"
#include "platform/storage/object_name.h"

namespace articles {
namespace {

using article_approvals::ArticleApprovals;
using article_categories::ArticleCategories;
using article_files::ArticleFiles;

constexpr std::string_view kDefaultThumbnail = "empty-image.jpg";
constexpr std::string_view kThumbnailFolder = "articles/thumbnail/";
// Approval status ids.
constexpr int32_t kWaiting = 1;
constexpr int32_t kApproved = 2;
constexpr int32_t kRejected = 3;

// <stem without spaces>_<n>.<ext> under articles/thumbnail/<year>/<month>/.
resource::StoredName ThumbnailName(std::string_view upload_name) {
  const std::optional<std::string> extension = storage::FileExtension(upload_name);
  if (!extension) throw base::InvalidInput("the thumbnail's file name has no extension");
  const storage::NameSource& source = storage::DefaultNameSource();
  const std::string file_name =
      storage::UploadStem(upload_name) + "_" + std::to_string(source.random()) + "." + *extension;
  const storage::CalendarMonth month = source.today();
  return {file_name, std::string(kThumbnailFolder) + std::to_string(month.year) + "/" +
                         std::to_string(month.month) + "/" + file_name};
}

records::Timestamp ParseCreatedAt(const std::string& text) {
  const std::optional<records::Timestamp> t = ParseDateTime(text);
  if (!t) {
    throw base::InvalidInput("Error parsing time: parsing time \"" + text +
                             "\" as \"2006-01-02 15:04:05\": not a date and time of that form");
  }
  return *t;
}

// "3,7" -> {3, 7}; parts are not trimmed, and a part that is not a number counts as 0.
std::vector<int32_t> CategoryIds(std::string_view text) {
  std::vector<int32_t> ids;
  while (true) {
    const size_t comma = text.find(',');
    int64_t id = 0;
    if (!records::ParseIntText(text.substr(0, comma), id) || id < INT32_MIN || id > INT32_MAX) id = 0;
    ids.push_back(static_cast<int32_t>(id));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// The distinct values of `field` over `rows`.
template <class T, class F>
std::vector<int32_t> Distinct(const std::vector<T>& rows, F field) {
  std::vector<int32_t> out;
  for (const T& row : rows)
    if (auto v = field(row)) out.push_back(*v);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<records::Timestamp> ParseDateTime(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  auto number = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

records::Timestamp WeekStart(records::Timestamp now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::weekday weekday{today};
  const unsigned from_monday = (weekday.c_encoding() + 6) % 7;  // Monday 0 ... Sunday 6
  return today - std::chrono::days(from_monday);
}

// ---- repository ------------------------------------------------------------------------------

// Lists filtered by at most one of the exact filters, besides the published flag, are counted from
// the totals the articles' triggers keep (app/database/rollups.cpp), not over the table: the
// public's list, the console's default and the filters a console uses most.
std::optional<db::Statement> ArticlesRepository::CountFromTotals(const ArticlesQueryRequest& req) {
  if (req.title || req.description || req.tags) return std::nullopt;
  std::vector<std::pair<int, int64_t>> filters;  // the totals' filter number and value
  if (req.type_id) filters.emplace_back(1, *req.type_id);
  if (req.status_id) filters.emplace_back(2, *req.status_id);
  if (req.created_by_id) filters.emplace_back(3, *req.created_by_id);
  if (req.is_banner) filters.emplace_back(4, *req.is_banner ? 1 : 0);
  if (req.is_draft) filters.emplace_back(5, *req.is_draft ? 1 : 0);
  if (req.category_id) filters.emplace_back(6, *req.category_id);
  if (filters.size() > 1) return std::nullopt;
  // Values the column cannot hold select nothing (the comparison over the table would fail).
  if (!filters.empty() && (filters[0].second < INT32_MIN || filters[0].second > INT32_MAX))
    return std::nullopt;
  if (req.published_only && req.is_publish == false) return db::Statement{"SELECT 0::int8", {}};
  const std::optional<bool> published = req.published_only ? std::optional<bool>(true) : req.is_publish;
  if (filters.empty()) filters.emplace_back(0, 0);  // all active articles
  std::string sql = "SELECT COALESCE(sum(articles), 0)::int8 FROM article_filter_totals WHERE filter = $1 AND value = $2";
  db::Params params = db::MakeParams(filters[0].first, filters[0].second);
  if (published) {
    params.push_back(db::ToParam(*published ? 1 : 0));
    sql += " AND published = $" + std::to_string(params.size());
  }
  return db::Statement{std::move(sql), std::move(params)};
}

std::vector<Articles> ArticlesRepository::GetAll(ArticlesQueryRequest& req) const {
  db::Query<Articles> q = table_.Query();
  if (req.category_id) {
    q.Join("JOIN article_category_details acd ON acd.article_id = articles.id");
    q.Where("acd.category_id = ?", *req.category_id);
  }
  q.Where("articles.is_active = ?", true);
  if (req.title) q.Where("LOWER(articles.title) LIKE ?", db::LikePattern(*req.title));
  if (req.description) q.Where("LOWER(articles.description) LIKE ?", db::LikePattern(*req.description));
  if (req.tags) q.Where("LOWER(articles.tags) LIKE ?", db::LikePattern(*req.tags));
  if (req.type_id) q.Where("articles.type_id = ?", *req.type_id);
  if (req.is_publish) q.Where("articles.is_publish = ?", *req.is_publish);
  if (req.is_banner) q.Where("articles.is_banner = ?", *req.is_banner);
  if (req.is_draft) q.Where("articles.is_draft = ?", *req.is_draft);
  if (req.status_id) q.Where("articles.status_id = ?", *req.status_id);
  if (req.created_by_id) q.Where("articles.created_by_id = ?", *req.created_by_id);
  if (req.published_only) q.Where("articles.is_publish = ?", true);
  if (std::optional<db::Statement> count = CountFromTotals(req)) q.CountFrom(std::move(*count));
  return resource::Page(q, req.pagination);
}

std::optional<Articles> ArticlesRepository::FindByThumbnailName(std::string_view name) const {
  try {
    return table_.Query().Where("thumbnail_name = ?", name).First();
  } catch (const db::NotFound&) {
    return std::nullopt;
  }
}

void ArticlesRepository::Create(Articles& row, ArticleApprovals approval,
                                const std::vector<int32_t>& category_ids) const {
  db_.Transaction([&](db::Executor& ex) {
    db::Table<Articles>(ex).Insert(row);
    approval.article_id = row.id;
    db::Table<ArticleApprovals>(ex).Insert(approval);
    db::Table<article_category_details::ArticleCategoryDetails> links(ex);
    for (int32_t category_id : category_ids) {
      article_category_details::ArticleCategoryDetails link{
          .article_id = row.id, .category_id = category_id, .is_active = true};
      links.Insert(link);
    }
  });
}

void ArticlesRepository::Set(uint64_t id, std::string_view column, db::Param value) const {
  if (table_.Update(id, {db::Assignment{std::string(column), std::move(value)}}) == 0) throw db::NotFound();
}

void ArticlesRepository::Increment(uint64_t id, std::string_view counter) const {
  // `counter` is one of the three counter columns, never client text.
  const std::string column = db::Quote(counter);
  const db::Result r = db_.Exec("UPDATE articles SET " + column + " = COALESCE(" + column +
                                    ", 0) + 1 WHERE id = $1",
                                db::MakeParams(id));
  if (r.Affected() == 0) throw db::NotFound();
}

std::map<int32_t, std::string> ArticlesRepository::CreatorNames(const std::vector<int32_t>& user_ids) const {
  std::map<int32_t, std::string> names;
  if (user_ids.empty()) return names;
  const db::Result r =
      db_.Exec("SELECT id, fullname FROM users WHERE id = ANY($1::int4[])", db::MakeParams(user_ids));
  for (int i = 0; i < r.Rows(); ++i) names[std::atoi(r.Get(i, 0))] = r.Get(i, 1) ? r.Get(i, 1) : "";
  return names;
}

std::map<int32_t, std::vector<ArticleFiles>> ArticlesRepository::FilesOf(const std::vector<int32_t>& ids) const {
  std::map<int32_t, std::vector<ArticleFiles>> out;
  if (ids.empty()) return out;
  for (ArticleFiles& file : db::Table<ArticleFiles>(db_).Query().Where("article_id = ANY(?::int4[])", ids)
                                .OrderBy("id", false)
                                .Find())
    out[file.article_id].push_back(std::move(file));
  return out;
}

std::map<int32_t, std::vector<ArticlesRepository::Link>> ArticlesRepository::CategoriesOf(
    const std::vector<int32_t>& ids) const {
  std::map<int32_t, std::vector<Link>> out;
  if (ids.empty()) return out;
  const std::vector<article_category_details::ArticleCategoryDetails> links =
      db::Table<article_category_details::ArticleCategoryDetails>(db_)
          .Query()
          .Where("article_id = ANY(?::int4[])", ids)
          .OrderBy("id", false)
          .Find();
  const std::vector<int32_t> category_ids =
      Distinct(links, [](const auto& link) { return std::optional<int32_t>(link.category_id); });
  std::map<int32_t, ArticleCategories> categories;
  if (!category_ids.empty()) {
    for (ArticleCategories& c :
         db::Table<ArticleCategories>(db_).Query().Where("id = ANY(?::int4[])", category_ids).Find())
      categories.emplace(c.id, std::move(c));
  }
  for (const auto& link : links) {
    Link rendered{link.article_id, std::nullopt};
    if (auto it = categories.find(link.category_id); it != categories.end()) rendered.category = it->second;
    out[link.article_id].push_back(std::move(rendered));
  }
  return out;
}

ArticleSummaryStats ArticlesRepository::Summary(int32_t user_id, records::Timestamp day_start,
                                                records::Timestamp week_start) const {
  const db::Result r = db_.Exec(
      "SELECT COUNT(*) AS total_all, COALESCE(SUM(view_count), 0) AS total_views, "
      "COALESCE(SUM(share_count), 0) AS total_shares, COALESCE(SUM(comment_count), 0) AS total_comments, "
      "COUNT(CASE WHEN created_at >= $2 THEN 1 END) AS total_today, "
      "COUNT(CASE WHEN created_at >= $3 THEN 1 END) AS total_this_week "
      "FROM articles WHERE created_by_id = $1",
      db::MakeParams(user_id, day_start, week_start));
  auto n = [&](int col) { return r.Get(0, col) ? std::strtoll(r.Get(0, col), nullptr, 10) : 0; };
  return {.total_today = n(4), .total_this_week = n(5), .total_all = n(0), .total_views = n(1),
          .total_shares = n(2), .total_comments = n(3)};
}

namespace {

std::vector<ArticlePerUserLevelStats> LevelRows(const db::Result& r) {
  std::vector<ArticlePerUserLevelStats> out;
  for (int i = 0; i < r.Rows(); ++i) {
    out.push_back({r.Get(i, 0) ? std::atoi(r.Get(i, 0)) : 0, r.Get(i, 1) ? r.Get(i, 1) : "",
                   std::strtoll(r.Get(i, 2), nullptr, 10)});
  }
  return out;
}

}  // namespace

// The statistics read the rollups that the articles' triggers keep (see app/database/rollups.cpp):
// active articles per author, and counter sums per UTC day (all articles) and per author and
// day (active articles). Authors are joined to their level here, so the groups are those of now.

std::vector<ArticlePerUserLevelStats> ArticlesRepository::PerLevelGroup(int32_t user_level_id) const {
  return LevelRows(db_.Exec(
      "SELECT user_levels.id as user_level_id, user_levels.name as user_level_name, "
      "SUM(t.articles)::int8 as total_article FROM article_author_totals t "
      "JOIN users ON t.created_by_id = users.id "
      "JOIN user_levels ON users.user_level_id = user_levels.id "
      "WHERE t.articles > 0 AND (user_levels.id = $1 or user_levels.parent_level_id = $1) "
      "GROUP BY user_levels.id, user_levels.name ORDER BY total_article DESC",
      db::MakeParams(user_level_id)));
}

std::vector<ArticlePerUserLevelStats> ArticlesRepository::PerTopGroup() const {
  return LevelRows(db_.Exec(
      "WITH LevelHierarchy AS ("
      " SELECT ul.id,"
      "  CASE WHEN ul.level_number = 1 THEN ul.id"
      "       WHEN ul.level_number = 2 AND ul.name ILIKE '%kestra%' THEN ul.id"
      "       WHEN ul.level_number = 2 THEN ul.parent_level_id"
      "       WHEN ul.level_number = 3 THEN ul.parent_level_id END AS level_2_id,"
      "  CASE WHEN ul.level_number = 1 THEN ul.name"
      "       WHEN ul.level_number = 2 AND ul.name ILIKE '%kestra%' THEN ul.name"
      "       WHEN ul.level_number IN (2, 3) THEN parent.name END AS level_2_name"
      " FROM user_levels ul LEFT JOIN user_levels parent ON parent.id = ul.parent_level_id) "
      "SELECT lh.level_2_id AS user_level_id, UPPER(lh.level_2_name) AS user_level_name, "
      "SUM(t.articles)::int8 AS total_article FROM article_author_totals t "
      "JOIN users ON t.created_by_id = users.id "
      "JOIN LevelHierarchy lh ON users.user_level_id = lh.id "
      "WHERE t.articles > 0 AND lh.level_2_id > 0 "
      "GROUP BY lh.level_2_id, lh.level_2_name ORDER BY total_article DESC"));
}

std::vector<ArticlesRepository::DayTotals> ArticlesRepository::Daily(int year,
                                                                     std::optional<int32_t> user_level_id) const {
  // The year as a range of days, so the rollup's key serves it.
  char from[24], to[24];
  std::snprintf(from, sizeof from, "%04d-01-01", year);
  std::snprintf(to, sizeof to, "%04d-01-01", year + 1);
  const db::Result r =
      user_level_id
          ? db_.Exec("SELECT EXTRACT(MONTH FROM d.day) as month, EXTRACT(DAY FROM d.day) as day, "
                     "SUM(d.views) as total_view, SUM(d.comments) as total_comment, SUM(d.shares) as total_share "
                     "FROM article_author_day_totals d JOIN users ON d.created_by_id = users.id "
                     "JOIN user_levels ON users.user_level_id = user_levels.id "
                     "WHERE d.day >= $2::date AND d.day < $3::date "
                     "AND (user_levels.id = $1 OR user_levels.parent_level_id = $1) GROUP BY d.day",
                     db::MakeParams(*user_level_id, std::string(from), std::string(to)))
          : db_.Exec("SELECT EXTRACT(MONTH FROM day) as month, EXTRACT(DAY FROM day) as day, SUM(views) as total_view, "
                     "SUM(comments) as total_comment, SUM(shares) as total_share FROM article_day_totals "
                     "WHERE day >= $1::date AND day < $2::date GROUP BY day",
                     db::MakeParams(std::string(from), std::string(to)));
  std::vector<DayTotals> out;
  auto n = [&](int i, int col) { return r.Get(i, col) ? std::strtoll(r.Get(i, col), nullptr, 10) : 0; };
  for (int i = 0; i < r.Rows(); ++i)
    out.push_back({static_cast<int>(n(i, 0)), static_cast<int>(n(i, 1)), n(i, 2), n(i, 3), n(i, 4)});
  return out;
}

std::vector<ArticlesRepository::Scheduled> ArticlesRepository::ScheduledArticles() const {
  const db::Result r = db_.Exec(
      "SELECT id, publish_schedule FROM articles WHERE publish_schedule IS NOT NULL AND publish_schedule <> '' "
      "AND is_active = true AND is_publish IS NOT TRUE ORDER BY id");
  std::vector<Scheduled> out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back({std::atoi(r.Get(i, 0)), r.Get(i, 1)});
  return out;
}

void ArticlesRepository::Approve(const std::vector<db::Assignment>& changes, std::optional<int32_t> approving_level,
                                 ArticleApprovals& decision) const {
  db_.Transaction([&](db::Executor& ex) {
    const uint64_t id = static_cast<uint64_t>(decision.article_id);
    // Locks the article, so two decisions at once apply one after the other.
    if (ex.Exec("SELECT id FROM articles WHERE id = $1 FOR UPDATE", db::MakeParams(id)).Rows() == 0)
      throw db::NotFound();
    std::string sets;
    db::Params params;
    for (const db::Assignment& a : changes) {
      params.push_back(a.value);
      sets += (sets.empty() ? "" : ", ") + db::Quote(a.column) + " = $" + std::to_string(params.size());
    }
    if (approving_level) {
      params.push_back(std::to_string(*approving_level));
      const std::string p = "$" + std::to_string(params.size());
      sets += (sets.empty() ? "" : ", ") + std::string("has_approved_by = CASE WHEN has_approved_by IS NULL THEN ") +
              p + " ELSE has_approved_by || ',' || " + p + " END";
    }
    if (!sets.empty()) {
      params.push_back(std::to_string(id));
      ex.Exec("UPDATE articles SET " + sets + " WHERE id = $" + std::to_string(params.size()), params);
    }
    db::Table<ArticleApprovals>(ex).Insert(decision);
  });
}

bool ArticlesRepository::PublishIfDue(int32_t id) const {
  // The WHERE clause decides: of several processes running the job, one publishes.
  return db_.Exec("UPDATE articles SET is_publish = true, published_at = (now() AT TIME ZONE 'UTC'), status_id = 2, "
                  "need_approval_from = NULL, is_draft = false, drafted_at = NULL "
                  "WHERE id = $1 AND is_active = true AND is_publish IS NOT TRUE",
                  db::MakeParams(id))
             .Affected() == 1;
}

// ---- service: list, reads, rendering ---------------------------------------------------------

std::vector<ArticlesResponse> ArticlesService::All(ArticlesQueryRequest& req) const {
  if (req.category) {
    const ArticleCategories category = categories_.FindOneBy("slug", *req.category);
    api::Published{req.published_only}.Check(category.is_publish);
    req.category_id = category.id;
  }
  return Render(repo_.GetAll(req));
}

std::vector<ArticlesResponse> ArticlesService::Render(const std::vector<Articles>& rows) const {
  const std::vector<int32_t> ids = Distinct(rows, [](const Articles& a) { return std::optional<int32_t>(a.id); });
  const std::map<int32_t, std::string> names =
      repo_.CreatorNames(Distinct(rows, [](const Articles& a) { return a.created_by_id; }));
  const auto files = repo_.FilesOf(ids);
  const auto links = repo_.CategoriesOf(ids);
  std::vector<ArticlesResponse> out;
  out.reserve(rows.size());
  for (const Articles& a : rows) {
    ArticlesResponse r{.id = a.id,
                       .title = a.title,
                       .slug = a.slug,
                       .description = a.description,
                       .html_description = a.html_description,
                       .category_id = a.category_id,
                       .type_id = a.type_id,
                       .tags = a.tags,
                       .thumbnail_url = a.thumbnail_name ? domain_ + "/articles/thumbnail/viewer/" + *a.thumbnail_name
                                                         : std::string(),
                       .page_url = a.page_url,
                       .created_by_id = a.created_by_id,
                       .share_count = a.share_count,
                       .view_count = a.view_count,
                       .comment_count = a.comment_count,
                       .ai_article_id = a.ai_article_id,
                       .old_id = a.old_id,
                       .status_id = a.status_id,
                       .is_banner = a.is_banner,
                       .is_publish = a.is_publish,
                       .published_at = a.published_at,
                       .is_active = a.is_active,
                       .created_at = a.created_at,
                       .updated_at = a.updated_at};
    if (a.created_by_id) {
      if (auto it = names.find(*a.created_by_id); it != names.end()) r.created_by_name = it->second;
    }
    if (auto it = files.find(a.id); it != files.end()) {
      r.files.emplace();
      for (const ArticleFiles& f : it->second) r.files->push_back(article_files::ArticleFilesResponseMapper(f, domain_));
    }
    if (auto it = links.find(a.id); it != links.end()) {
      r.categories.emplace();
      for (const auto& link : it->second) {
        r.categories->push_back(link.category ? std::optional(article_categories::ArticleCategoriesResponseMapper(
                                                    *link.category, domain_))
                                              : std::nullopt);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- service: writes -----------------------------------------------------------------------

Articles ArticlesService::Save(const ArticlesCreateRequest& request, std::string_view authorization) const {
  // The caller decides the approval route; it is resolved once, and a creation nobody can be
  // held to is refused before anything is written.
  const std::optional<users::Users> caller = Caller(authorization);
  if (!caller) throw base::InvalidInput("Invalid token: the caller named by the Authorization header is unknown");
  users::Users creator = *caller;
  if (request.created_by_id) {
    try {
      creator = users_.FindOne(static_cast<uint64_t>(*request.created_by_id));
    } catch (const db::NotFound&) {
      throw base::NotFound("User not found");
    }
  }
  const int32_t creator_level = creator.user_levels ? creator.user_levels->level_number : 0;
  const int32_t creator_parent =
      creator.user_levels && creator.user_levels->parent_level_id ? *creator.user_levels->parent_level_id : 0;

  Articles row{.title = request.title,
               .slug = request.slug,
               .description = request.description,
               .category_id = 0,
               .html_description = request.html_description,
               .type_id = request.type_id,
               .tags = request.tags,
               .created_by_id = creator.id,
               .ai_article_id = request.ai_article_id,
               .old_id = request.old_id,
               .is_publish = request.is_publish.value_or(false),
               .is_draft = request.is_draft.value_or(false)};
  if (request.is_draft.value_or(false)) {
    row.is_draft = true;
    row.drafted_at = records::Now();
    row.is_publish = false;
    row.published_at.reset();
  }
  if (request.is_publish.value_or(false)) {
    row.is_publish = true;
    row.published_at = records::Now();
    row.is_draft = false;
    row.drafted_at.reset();
  }
  if (request.created_at) row.created_at = ParseCreatedAt(*request.created_at);

  const bool needs_approval =
      caller->user_levels && caller->user_levels->is_approval_active.value_or(false);
  ArticleApprovals approval{.approval_by = creator.id};
  if (needs_approval) {
    row.status_id = kWaiting;
    row.need_approval_from = creator_parent;
    row.is_publish = false;
    row.published_at.reset();
    approval.status_id = kWaiting;
    approval.message = "Need Approval";
    approval.approval_at_level = creator_level;
  } else {
    row.status_id = kApproved;
    approval.status_id = kApproved;
    approval.message = "Publish Otomatis";
  }

  // Every category is checked before anything is written.
  const std::vector<int32_t> category_ids = CategoryIds(request.category_ids);
  for (int32_t id : category_ids) categories_.FindOne(static_cast<uint64_t>(std::max(id, 0)));
  repo_.Create(row, std::move(approval), category_ids);
  return row;
}

void ArticlesService::Update(uint64_t id, const ArticlesUpdateRequest& r) const {
  std::vector<db::Assignment> values = {
      {"title", db::ToParam(r.title)},
      {"slug", db::ToParam(r.slug)},
      {"description", db::ToParam(r.description)},
      {"html_description", db::ToParam(r.html_description)},
      {"type_id", db::ToParam(r.type_id)},
      {"tags", db::ToParam(r.tags)},
  };
  if (r.status_id) values.push_back({"status_id", db::ToParam(*r.status_id)});
  if (r.created_by_id) values.push_back({"created_by_id", db::ToParam(*r.created_by_id)});
  if (r.ai_article_id) values.push_back({"ai_article_id", db::ToParam(*r.ai_article_id)});
  if (r.is_publish) values.push_back({"is_publish", db::ToParam(*r.is_publish)});
  if (r.is_draft) values.push_back({"is_draft", db::ToParam(*r.is_draft)});
  if (r.created_at) values.push_back({"created_at", db::ToParam(ParseCreatedAt(*r.created_at))});
  repo_.Update(id, std::move(values));
}

void ArticlesService::UpdateActivityCount(uint64_t id, int activity_type) const {
  switch (activity_type) {
    case 2: repo_.Increment(id, "view_count"); break;
    case 3: repo_.Increment(id, "share_count"); break;
    case 4: repo_.Increment(id, "comment_count"); break;
    default: repo_.FindOne(id); break;  // the article must exist; nothing changes
  }
}

void ArticlesService::UpdateApproval(ArticleApprovals& decision, int32_t approver_level_id,
                                     int32_t approver_level_number, int32_t approver_parent_level_id) const {
  std::vector<db::Assignment> changes;
  std::optional<int32_t> approving_level;
  if (decision.status_id == kApproved) {
    if (approver_level_number == 2 || approver_level_number == 3) {
      // Approved at this level: the article now waits for the level above the approver.
      changes = {{"need_approval_from", db::ToParam(approver_parent_level_id)}, {"status_id", db::ToParam(kWaiting)}};
    } else {
      changes = {{"need_approval_from", std::nullopt},          {"status_id", db::ToParam(kApproved)},
                 {"is_publish", db::ToParam(true)},             {"published_at", db::ToParam(records::Now())},
                 {"is_draft", db::ToParam(false)},              {"drafted_at", std::nullopt}};
    }
    approving_level = approver_level_id;
  } else if (decision.status_id == kRejected) {
    changes = {{"status_id", db::ToParam(kRejected)}, {"need_approval_from", std::nullopt},
               {"has_approved_by", std::nullopt}};
  }
  repo_.Approve(changes, approving_level, decision);
}

// ---- service: thumbnails -------------------------------------------------------------------

bool ArticlesService::SaveThumbnail(http::Ctx& c, uint64_t id) const {
  return resource::StoreUploads(
      c, minio_, "files",
      [&](const http::UploadedFile& file) {
        resource::StoredName name = ThumbnailName(file.filename);
        repo_.FindOne(id);  // the article must exist before anything is stored
        return name;
      },
      [&](const resource::StoredName& name) { return repo_.FindByThumbnailName(name.file_name).has_value(); },
      [&](const http::UploadedFile&, const resource::StoredName& name) {
        repo_.Set(id, "thumbnail_name", db::ToParam(name.file_name));
        repo_.Set(id, "thumbnail_path", db::ToParam(name.object_name));
      });
}

void ArticlesService::Viewer(http::Ctx& c, std::string_view name) const {
  std::string key = std::string(kThumbnailFolder) + std::string(kDefaultThumbnail);
  if (name != kDefaultThumbnail) {
    const std::optional<Articles> article = repo_.FindByThumbnailName(name);
    if (!article) throw db::NotFound();
    if (article->thumbnail_path) key = *article->thumbnail_path;
  }
  storage::StoredObject object;
  try {
    object = minio_.Open(key, resource::ViewerRequest(c));
  } catch (const storage::Error& e) {
    if (e.stage() != storage::Stage::kConnect) throw;
    api::FileErrorReply(c, e.what());
    return;
  }
  resource::SendStored(c, minio_, std::move(object));
}

// ---- service: statistics -------------------------------------------------------------------

ArticleSummaryStats ArticlesService::SummaryStats(std::string_view authorization) const {
  const std::optional<users::Users> caller = Caller(authorization);
  if (!caller) throw base::InvalidInput("Invalid token: the caller named by the Authorization header is unknown");
  const records::Timestamp now = records::Now();
  return repo_.Summary(caller->id, std::chrono::floor<std::chrono::days>(now), WeekStart(now));
}

std::vector<ArticlePerUserLevelStats> ArticlesService::PerUserLevelStats(std::string_view authorization) const {
  const std::optional<users::Users> caller = Caller(authorization);
  if (caller && caller->user_levels && caller->user_levels->level_number != 1)
    return repo_.PerLevelGroup(caller->user_level_id);
  return repo_.PerTopGroup();
}

std::vector<ArticleMonthlyStats> ArticlesService::MonthlyStats(int64_t year, std::string_view authorization) const {
  if (year < 1900 || year > 2100) throw base::InvalidInput("invalid year");
  const std::optional<users::Users> caller = Caller(authorization);
  std::optional<int32_t> group;
  if (caller && caller->user_levels && caller->user_levels->level_number != 1) group = caller->user_level_id;
  using namespace std::chrono;
  std::vector<ArticleMonthlyStats> months;
  for (unsigned m = 1; m <= 12; ++m) {
    const auto days = static_cast<unsigned>(
        year_month_day_last{std::chrono::year{static_cast<int>(year)}, month_day_last{month{m}}}.day());
    months.push_back({static_cast<int32_t>(year), static_cast<int32_t>(m), std::vector<int64_t>(days, 0),
                      std::vector<int64_t>(days, 0), std::vector<int64_t>(days, 0)});
  }
  for (const auto& d : repo_.Daily(static_cast<int>(year), group)) {
    if (d.month < 1 || d.month > 12) continue;
    ArticleMonthlyStats& m = months[static_cast<size_t>(d.month - 1)];
    if (d.day < 1 || static_cast<size_t>(d.day) > m.view.size()) continue;
    const auto at = static_cast<size_t>(d.day - 1);
    m.view[at] = d.view;
    m.comment[at] = d.comment;
    m.share[at] = d.share;
  }
  return months;
}

// ---- service: the publishing job ------------------------------------------------------------

void ArticlesService::PublishDue() const {
  const records::Timestamp now = records::Now();
  for (const auto& s : repo_.ScheduledArticles()) {
    std::optional<records::Timestamp> due = ParseDateTime(s.publish_schedule);
    if (!due) due = records::ParseTimestamp(s.publish_schedule);
    if (!due) {
      std::lock_guard lock(unparsed_mutex_);
      if (unparsed_.emplace(s.id, s.publish_schedule).second) {
        log_.Warn().Int("article_id", s.id).Str("publish_schedule", s.publish_schedule)
            .Msg("the publishing date of an article is not a date; it is left alone");
      }
      continue;
    }
    if (*due > now) continue;
    if (repo_.PublishIfDue(s.id)) log_.Info().Int("article_id", s.id).Msg("scheduled article published");
  }
}

// ---- module ----------------------------------------------------------------------------------

ArticlesModule::ArticlesModule(resource::Context& ctx)
    : repository(ctx.db),
      service(repository, ctx.Get<users::UsersModule>().repository,
              ctx.Get<article_categories::ArticleCategoriesModule>().repository, ctx),
      publish_due_(ctx.cfg.scheduler.publish_due) {}

std::vector<resource::Job> ArticlesModule::Jobs() {
  if (!publish_due_) return {};
  return {resource::Job{"publish due articles", std::chrono::seconds(60), [this] { service.PublishDue(); }}};
}

void ArticlesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/articles");
  g.Get("/", api::ListRoute<ArticlesQueryRequestContext>(service, "Articles list successfully retrieved"))
      .Summary("List active articles with their files and categories").PublishedForPublic();
  g.Get("/old-id/:id", [this](http::Ctx& c) {
     api::Ok(c, "Articles successfully retrieved",
             records::ToJson(service.ShowByOldId(api::ParseId(c.Param("id")), {api::PublishedOnly(c)})));
   })
      .Reply<ArticlesResponse>()
      .Summary("Get by the id in the former system").PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "Articles successfully retrieved")).PublishedForPublic();
  g.Post("/", api::CreateRoute<ArticlesCreateRequest>(service, "Articles successfully created"))
      .Summary("Create: published at once, or waiting for approval by the creator's parent level").Staff();
  g.Put("/:id", api::UpdateRoute<ArticlesUpdateRequest>(service, "Articles successfully updated"))
      .Summary("Update the fields the body carries").Staff();
  g.Put("/banner/:id", [this](http::Ctx& c) {
     const uint64_t id = api::ParseId(c.Param("id"));
     service.UpdateBanner(id, api::ParseBool(c.Query("isBanner")));
     api::Ok(c, "Articles successfully banner updated");
   })
      .Query<BannerQuery>()
      .Summary("Set the banner flag").Staff();
  g.Post("/thumbnail/:id", [this](http::Ctx& c) {
     const uint64_t id = api::ParseId(c.Param("id"));
     if (service.SaveThumbnail(c, id)) api::Ok(c, "Thumbnail of Articles successfully created");
   })
      .Files("files")
      .Summary("Upload the article's thumbnail (field files; the last file is kept)").Staff();
  g.Get("/thumbnail/viewer/:thumbnailName", [this](http::Ctx& c) { service.Viewer(c, c.Param("thumbnailName")); })
      .Produces("application/octet-stream")
      .Summary("The thumbnail's bytes (empty-image.jpg: the default picture)").Public();
  g.Post("/publish-scheduling", [this](http::Ctx& c) {
     service.PublishScheduling(api::ParseId(c.Query("id")), std::string(c.Query("date")));
     api::Ok(c, "Publish Scheduling of Articles successfully saved");
   })
      .Query<PublishSchedulingQuery>()
      .Summary("Store the requested publishing date as given").Staff();
  g.Delete("/:id", api::DeleteRoute(service, "Articles successfully deleted")).Staff();
  g.Get("/statistic/summary", [this](http::Ctx& c) {
     api::Ok(c, "Summary Stats of Articles successfully retrieved",
             records::ToJson(service.SummaryStats(c.Header("Authorization"))));
   })
      .Reply<ArticleSummaryStats>()
      .Bearer()
      .Summary("The caller's own articles: today, this week, all, and their counters").Staff();
  g.Get("/statistic/user-levels", [this](http::Ctx& c) {
     const ArticlePerUserLevelStatsQuery query = api::FromQuery<ArticlePerUserLevelStatsQuery>(c);
     logging::Default().Info().Str("startDate", query.start_date).Str("endDate", query.end_date).Msg("");
     api::Ok(c, "ArticlePerUserLevelStats of Articles successfully retrieved",
             records::ToJsonArray(service.PerUserLevelStats(c.Header("Authorization"))));
   })
      .Query<ArticlePerUserLevelStatsQuery>()
      .ReplyList<ArticlePerUserLevelStats>()
      .Bearer()
      .Summary("Active articles per level group (below the top level: the caller's group)").Staff();
  g.Get("/statistic/monthly", [this](http::Ctx& c) {
     const int64_t year = api::ParseInt(c.Query("year"));
     api::Ok(c, "ArticleMonthlyStats of Articles successfully retrieved",
             records::ToJsonArray(service.MonthlyStats(year, c.Header("Authorization"))));
   })
      .Query<ArticleMonthlyStatsQuery>()
      .ReplyList<ArticleMonthlyStats>()
      .Bearer()
      .Summary("Views, comments and shares per day of each month of a year").Staff();
}

}  // namespace articles
