/*
 * Stores, lists, searches, renders and publishes articles. The repository holds the SQL: filtered
 * pages, counts read from kept totals, cached ranked searches, and transactions that write an
 * article together with its approval and category links. The service turns requests into rows and
 * column changes, applies the approval rules, and builds replies by loading creators, files and
 * categories for a whole page at once. The module binds this to routes and to a job that publishes
 * scheduled articles. Searches share a cache of ranked ids, which is used only while the articles'
 * generation number is unchanged.
 */
#include "modules/articles/articles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "modules/article_category_details/records.h"
#include "platform/api/routes.h"
#include "platform/resource/media.h"
#include "platform/resource/owners.h"
#include "platform/storage/object_name.h"

namespace articles {
namespace {

using article_approvals::ArticleApprovals;
using article_categories::ArticleCategories;
using article_files::ArticleFiles;

// Also a name the viewer accepts without looking up an article; the object then read is
// articles/thumbnail/empty-image.jpg.
constexpr std::string_view kDefaultThumbnail = "empty-image.jpg";
// Ends in a slash because callers append the rest directly.
constexpr std::string_view kThumbnailFolder = "articles/thumbnail/";
// Approval status ids.
constexpr int32_t kWaiting = 1;
// PublishIfDue writes this value as a literal 2 in its SQL, so the two must change together.
constexpr int32_t kApproved = 2;
constexpr int32_t kRejected = 3;

// <stem without spaces>_<n>.<ext> under articles/thumbnail/<year>/<month>/.
resource::StoredName ThumbnailName(std::string_view upload_name) {
  const std::optional<std::string> extension = storage::FileExtension(upload_name);
  // The stored name ends in a dot and the extension, so a name without one is refused before a
  // number is drawn.
  if (!extension) throw base::InvalidInput("the thumbnail's file name has no extension");
  const storage::NameSource& source = storage::DefaultNameSource();
  const std::string file_name =
      storage::UploadStem(upload_name) + "_" + std::to_string(source.random()) + "." + *extension;
  // The month has no leading zero: a.png with the number 4821 in March 2024 becomes
  // articles/thumbnail/2024/3/a_4821.png.
  const storage::CalendarMonth month = source.today();
  return {file_name, std::string(kThumbnailFolder) + std::to_string(month.year) + "/" +
                         std::to_string(month.month) + "/" + file_name};
}

// Turns ParseDateTime's empty result into an input error that quotes the text, for values that
// come straight from a request body.
records::Timestamp ParseCreatedAt(const std::string& text) {
  const std::optional<records::Timestamp> t = ParseDateTime(text);
  if (!t) {
    throw base::InvalidInput("Error parsing time: parsing time \"" + text +
                             "\" as \"2006-01-02 15:04:05\": not a date and time of that form");
  }
  return *t;
}

// "3,7,3" -> {3, 7}: each id once, in the order first listed; parts are not trimmed, and a part
// that is not a number counts as 0.
std::vector<int32_t> CategoryIds(std::string_view text) {
  std::vector<int32_t> ids;
  while (true) {
    // On the last part find returns npos, and substr(0, npos) takes all that remains. At least one
    // pass runs even for an empty text, so the returned list has at least one id.
    const size_t comma = text.find(',');
    int64_t id = 0;
    // The range is checked before the value is narrowed: 4294967299 would otherwise turn into 3
    // and link an unrelated category. The 0 used instead is looked up by Save like any other id,
    // so the creation fails unless a category 0 exists.
    if (!records::ParseIntText(text.substr(0, comma), id) || id < INT32_MIN || id > INT32_MAX) id = 0;
    // The list is short (its rule bounds it), so a linear look is the cheapest.
    if (std::find(ids.begin(), ids.end(), static_cast<int32_t>(id)) == ids.end())
      ids.push_back(static_cast<int32_t>(id));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// The distinct values of `field` over `rows`.
template <class T, class F>
std::vector<int32_t> Distinct(const std::vector<T>& rows, F field) {
  // `field` returns an optional, and rows without a value are skipped: 5, null, 2, 5 gives 2, 5.
  std::vector<int32_t> out;
  for (const T& row : rows)
    if (auto v = field(row)) out.push_back(*v);
  // std::unique drops only adjacent repeats, so the values must be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Accepts exactly "YYYY-MM-DD HH:MM:SS" and returns nothing for other input, leaving the caller to
// choose between an error and another format. No zone is read; the result counts the given time as
// UTC.
std::optional<records::Timestamp> ParseDateTime(std::string_view text) {
  // The length is tested first, which keeps every fixed index below within the text.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  // Reads n digits starting at `at`, or gives -1 if one of them is not a digit, so signs and
  // spaces inside a number are refused.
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
  // Year, month and day are only checked for -1 here, because a negative month or day must not
  // reach the unsigned casts. Their upper bounds are left to date.ok(). A second of 60 is refused.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the calendar lacks: 2024-02-30 passes the digit checks and stops here, while
  // 2024-02-29 goes on.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}


// ---- repository ------------------------------------------------------------------------------

// Lists filtered by at most one of the exact filters, besides the published flag, are counted from
// the totals the articles' triggers keep (app/database/rollups.cpp), not over the table: the
// public's list, the console's default and the filters a console uses most.
std::optional<db::Statement> ArticlesRepository::CountFromTotals(const ArticlesQueryRequest& req) {
  // The totals know nothing of text, so a search or a text filter has to be counted over the
  // table. An empty result tells the caller to do that.
  if (req.q || req.title || req.description || req.tags) return std::nullopt;
  std::vector<std::pair<int, int64_t>> filters;  // the totals' filter number and value
  if (req.type_id) filters.emplace_back(1, *req.type_id);
  if (req.status_id) filters.emplace_back(2, *req.status_id);
  if (req.created_by_id) filters.emplace_back(3, *req.created_by_id);
  if (req.is_banner) filters.emplace_back(4, *req.is_banner ? 1 : 0);
  if (req.is_draft) filters.emplace_back(5, *req.is_draft ? 1 : 0);
  if (req.category_id) filters.emplace_back(6, *req.category_id);
  // Each total covers one filter value on its own. The number of articles with type 3 and status 2
  // cannot be worked out from the total for type 3 and the total for status 2.
  if (filters.size() > 1) return std::nullopt;
  // Values the column cannot hold select nothing (the comparison over the table would fail).
  if (!filters.empty() && (filters[0].second < INT32_MIN || filters[0].second > INT32_MAX))
    return std::nullopt;
  // The public's view and a request for unpublished articles exclude each other, so the count is 0
  // without reading the totals. An unset is_publish does not compare equal to false and passes on.
  if (req.published_only && req.is_publish == false) return db::Statement{"SELECT 0::int8", {}};
  const std::optional<bool> published = req.published_only ? std::optional<bool>(true) : req.is_publish;
  // Filter 0 with value 0 is the row group for an unfiltered list, so the same statement serves
  // both cases.
  if (filters.empty()) filters.emplace_back(0, 0);  // all active articles
  // A value with no totals row gives a null sum, which COALESCE turns into 0. When the published
  // flag is not restricted, the sum adds the published and unpublished totals together.
  std::string sql = "SELECT COALESCE(sum(articles), 0)::int8 FROM article_filter_totals WHERE filter = $1 AND value = $2";
  db::Params params = db::MakeParams(filters[0].first, filters[0].second);
  if (published) {
    // The parameter is added before its number is read from size(). A public list of type 3
    // becomes filter = 1, value = 3, published = 1, the last one as $3.
    params.push_back(db::ToParam(*published ? 1 : 0));
    sql += " AND published = $" + std::to_string(params.size());
  }
  return db::Statement{std::move(sql), std::move(params)};
}

// The request is taken by reference because its pagination receives the total count. The
// conditions here and those in CountFromTotals must describe the same set of articles, or the
// count will not match the pages.
std::vector<Articles> ArticlesRepository::GetAll(ArticlesQueryRequest& req) const {
  db::Query<Articles> q = table_.Query();
  // An article's categories are kept in the link table, so this filter needs the join.
  if (req.category_id) {
    q.Join("JOIN article_category_details acd ON acd.article_id = articles.id");
    q.Where("acd.category_id = ?", *req.category_id);
  }
  // Columns are written with the table name because the joined link table has an is_active column
  // too, and a bare name would be ambiguous.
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
  // Added besides a requested is_publish, not in its place: a public request for unpublished
  // articles selects nothing, which agrees with the count of 0 in CountFromTotals.
  if (req.published_only) q.Where("articles.is_publish = ?", true);
  if (req.q) {
    // Web-search syntax (words in any order, "a phrase", -left out, or), accents and case ignored,
    // against the generated search_vector (app/database/search.cpp) through its GIN index. The
    // rank weighs title over tags over description over content; recency breaks ties.
    // unaccent itself, not the column's IMMUTABLE wrapper: a query the planner cannot fold into a
    // constant keeps the one plan a connection makes for every search, where a constant would have
    // each search planned anew (planning takes as long as running a narrow search).
    q.Join("CROSS JOIN websearch_to_tsquery('simple', unaccent(?)) AS search_query", *req.q);
    q.Where("articles.search_vector @@ search_query");
    // Rank order, and with it the cached id list, applies only when the client named no sort of
    // its own.
    if (!req.pagination.sort_by_sent) {
      q.OrderRaw("ts_rank(articles.search_vector, search_query) DESC, articles.created_at DESC");
      // RankedPage works on a copy, so when it gives up, q is still intact for the ordinary count
      // and page below.
      if (searches_.Enabled())
        if (std::optional<std::vector<Articles>> page = RankedPage(q, req.pagination)) return std::move(*page);
    }
  }
  // For a search this stays empty and the page is counted over the table.
  if (std::optional<db::Statement> count = CountFromTotals(req)) q.CountFrom(std::move(*count));
  return resource::Page(q, req.pagination);
}

// The generation of the articles a search's result is read from: it grows with every change that
// may alter a result (app/database/search.cpp).
constexpr std::string_view kSearchGeneration = "(SELECT sum(value)::int8 FROM article_search_generation)";

// Ranking reads the search vector of every match, which for a common word is a good part of the
// table, once for the count and again for the page. So the ranked ids of all the matches are
// worked out once, in one statement that also reads the generation of the articles they come
// from, and kept (db::IdListCache, app/database/search.cpp); a page is then one statement that
// reads its slice's rows, on condition that the generation is still the same. Once the articles
// change, the next search works its list out anew. Three tries, then the plain count and page.
std::optional<std::vector<Articles>> ArticlesRepository::RankedPage(const db::Query<Articles>& ranked,
                                                                    api::Pagination& p) const {
  // Copied so that the added order does not leak into the query the caller may still run.
  db::Query<Articles> ordered = ranked;
  resource::OrderAsAsked(ordered, p);  // the ties as the list breaks them
  const db::Statement ids = ordered.Select("articles.id");
  // The key covers the SQL and its parameters, so other words, filters or tie-breaks get their own
  // list. Offset and limit are not part of it: all pages of one search share a list, and PageOf
  // cuts out the slice.
  const std::string key = db::StatementKey(ids.sql, ids.params);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The shared pointer keeps the list alive for this call even if another request drops it from
    // the cache meanwhile.
    std::shared_ptr<const db::IdListCache::List> list = searches_.Find(key);
    bool fresh = false;  // worked out by this call, so current as of its statement
    if (!list) {
      // Requests for the same key take turns here, so a popular search is ranked once and not by
      // each waiting request. The turn is held until the list is stored.
      const base::OnePerKey::Pass turn = searches_.Computing(key);
      list = searches_.Find(key);  // worked out while this caller waited
      if (!list) {
        // One statement sees one snapshot, so the ids belong to the generation read with them. In
        // two statements, a change in between could label old ids with the new generation, and the
        // stale list would pass every later check.
        const db::Result r = db_.Exec(
            "SELECT " + std::string(kSearchGeneration) + ", ARRAY(" + ids.sql + ")", ids.params);
        // The sum over an empty generation table is null.
        if (!r.Get(0, 0)) return std::nullopt;  // no generation to check a kept list against
        auto made = std::make_shared<db::IdListCache::List>();
        made->generation = std::strtoll(r.Get(0, 0), nullptr, 10);
        made->ids = db::DecodeIntArray(r.Get(0, 1));
        list = made;
        fresh = true;
        // Stored while the turn is still held, so that the next waiting caller finds it in its
        // second lookup.
        searches_.Store(key, list);
      }
    }
    // An empty result means the articles changed after the list was made; the list is dropped and
    // the next try starts over.
    if (std::optional<std::vector<Articles>> page = PageOf(*list, fresh, p)) return page;
    searches_.Forget(key, list.get());
  }
  // Articles that change faster than a list can be used end here, and GetAll serves the page
  // without the cache.
  return std::nullopt;
}

// Cuts the asked page from the ranked ids and loads its rows, checking that the list is still
// current. An empty optional means it is stale, while an empty vector is a valid page past the
// end.
std::optional<std::vector<Articles>> ArticlesRepository::PageOf(const db::IdListCache::List& list, bool fresh,
                                                                api::Pagination& p) const {
  // Negative offsets start at the first row; negative limits take the rest.
  const size_t size = list.ids.size();
  // Clamped to the list's size: offset 50 in a list of 12 gives first = 12 and so an empty slice,
  // not an iterator past the end.
  const size_t first = p.offset > 0 ? std::min(static_cast<uint64_t>(p.offset), static_cast<uint64_t>(size)) : 0;
  // The limit is capped by what is left before it is added, so a huge limit cannot overflow the
  // sum. With 45 ids, offset 40 and limit 20, 5 are left and last is 45.
  const size_t last = p.limit < 0 ? size : first + std::min(static_cast<uint64_t>(p.limit), uint64_t{size - first});
  const std::vector<int32_t> slice(list.ids.begin() + static_cast<ptrdiff_t>(first),
                                   list.ids.begin() + static_cast<ptrdiff_t>(last));
  std::vector<Articles> page;
  // With no rows to fetch there is no statement to carry the generation condition, so it is
  // checked by a query of its own, unless this call has just made the list.
  if (slice.empty()) {
    if (fresh) {
      p.ApplyCount(static_cast<int64_t>(size));
      return page;
    }
    const db::Result r = db_.Exec("SELECT " + std::string(kSearchGeneration));
    if (r.Rows() != 1 || !r.Get(0, 0) || std::strtoll(r.Get(0, 0), nullptr, 10) != list.generation)
      return std::nullopt;
  } else {
    // The generation is compared in the same statement that reads the rows. If it has moved, the
    // condition is false for every row and nothing comes back, so a page cannot mix old ranking
    // with new content.
    std::vector<Articles> rows = table_.Query()
                                     .Where("articles.id = ANY(?::int4[])", slice)
                                     .Where(std::string(kSearchGeneration) + " = ?", list.generation)
                                     .Find();
    // ANY returns rows in no promised order, so they are indexed by id and put back in rank order
    // below. The pointers refer into `rows`, which must not grow or move while they are in use.
    std::unordered_map<int32_t, Articles*> by_id;
    for (Articles& row : rows) by_id.emplace(row.id, &row);
    page.reserve(slice.size());
    for (const int32_t id : slice) {
      const auto it = by_id.find(id);
      if (it == by_id.end()) return std::nullopt;  // the generation moved (no rows at all)
      page.push_back(*it->second);
    }
  }
  // The total is set only once the page is known to be good, so a failed try leaves the pagination
  // as it was.
  p.ApplyCount(static_cast<int64_t>(size));
  return page;
}

// Turns the NotFound of First into an empty result, since the upload's name check expects misses.
// It does not look at the published or active flags; Viewer checks those itself.
std::optional<Articles> ArticlesRepository::FindByThumbnailName(std::string_view name) const {
  try {
    return table_.Query().Where("thumbnail_name = ?", name).First();
  } catch (const db::NotFound&) {
    return std::nullopt;
  }
}

// Inserts the article, its first approval and its category links together or not at all. The
// approval is taken by value because its article_id is filled in here.
void ArticlesRepository::Create(Articles& row, ArticleApprovals approval,
                                const std::vector<int32_t>& category_ids) const {
  db_.Transaction([&](db::Executor& ex) {
    db::Table<Articles>(ex).Insert(row);
    // The insert has set row.id, which both the approval and the links need, so the article must
    // go first.
    approval.article_id = row.id;
    db::Table<ArticleApprovals>(ex).Insert(approval);
    // Leaves only the lambda, not the transaction: the two rows already inserted are kept.
    if (category_ids.empty()) return;
    // One statement for every link, made in the order listed.
    ex.Exec(
        "INSERT INTO article_category_details (article_id, category_id, is_active) "
        "SELECT $1, listed.category_id, true "
        "FROM unnest($2::int4[]) WITH ORDINALITY AS listed(category_id, n) ORDER BY listed.n",
        db::MakeParams(row.id, category_ids));
  });
}

void ArticlesRepository::Set(uint64_t id, std::string_view column, db::Param value) const {
  // The update reports how many rows it touched; none means there is no such article.
  if (table_.Update(id, {db::Assignment{std::string(column), std::move(value)}}) == 0) throw db::NotFound();
}

void ArticlesRepository::Increment(uint64_t id, std::string_view counter) const {
  // `counter` is one of the three counter columns, never client text.
  const std::string column = db::Quote(counter);
  // The addition happens in the database, so two calls at once both count. A null counter is taken
  // as 0 and becomes 1. The column name is part of the SQL text because a name cannot be a
  // parameter.
  const db::Result r = db_.Exec("UPDATE articles SET " + column + " = COALESCE(" + column +
                                    ", 0) + 1 WHERE id = $1",
                                db::MakeParams(id));
  if (r.Affected() == 0) throw db::NotFound();
}

// A user without a full name maps to an empty text, while a user that does not exist has no entry,
// so Render leaves the name unset.
std::map<int32_t, std::string> ArticlesRepository::CreatorNames(const std::vector<int32_t>& user_ids) const {
  std::map<int32_t, std::string> names;
  if (user_ids.empty()) return names;
  const db::Result r =
      db_.Exec("SELECT id, fullname FROM users WHERE id = ANY($1::int4[])", db::MakeParams(user_ids));
  for (int i = 0; i < r.Rows(); ++i) names[std::atoi(r.Get(i, 0))] = r.Get(i, 1) ? r.Get(i, 1) : "";
  return names;
}

// Reads the files of all the given articles in one query and groups them by article. An article
// without files gets no entry.
std::map<int32_t, std::vector<ArticleFiles>> ArticlesRepository::FilesOf(const std::vector<int32_t>& ids) const {
  std::map<int32_t, std::vector<ArticleFiles>> out;
  if (ids.empty()) return out;
  for (ArticleFiles& file : db::Table<ArticleFiles>(db_).Query().Where("article_id = ANY(?::int4[])", ids)
                                .OrderBy("id", false)
                                .Find())
    out[file.article_id].push_back(std::move(file));
  return out;
}

// Reads the links first and then the categories they name, and joins the two in memory. A link
// whose category is gone stays in the result with no category.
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
  // Many articles share a category, so each id is asked for once.
  const std::vector<int32_t> category_ids =
      Distinct(links, [](const auto& link) { return std::optional<int32_t>(link.category_id); });
  std::map<int32_t, ArticleCategories> categories;
  if (!category_ids.empty()) {
    for (ArticleCategories& c :
         db::Table<ArticleCategories>(db_).Query().Where("id = ANY(?::int4[])", category_ids).Find())
      categories.emplace(c.id, std::move(c));
  }
  for (const auto& link : links) {
    Link rendered{.article_id = link.article_id, .category = std::nullopt};
    // Copied, not moved, because later links may name the same category.
    if (auto it = categories.find(link.category_id); it != categories.end()) rendered.category = it->second;
    out[link.article_id].push_back(std::move(rendered));
  }
  return out;
}

std::vector<ArticlesRepository::Scheduled> ArticlesRepository::ScheduledArticles() const {
  // The schedule is stored as text and may not be a date, so the comparison with the clock is left
  // to PublishDue. IS NOT TRUE also takes in articles whose flag is null, and a published article
  // drops out of the list by itself.
  const db::Result r = db_.Exec(
      "SELECT id, publish_schedule FROM articles WHERE publish_schedule IS NOT NULL AND publish_schedule <> '' "
      "AND is_active = true AND is_publish IS NOT TRUE ORDER BY id");
  std::vector<Scheduled> out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back({std::atoi(r.Get(i, 0)), r.Get(i, 1)});
  return out;
}

// Applies a decision to the article and stores the decision row in one transaction, so neither
// exists without the other.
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
      // Each value is added before its placeholder is numbered. With two changes and an approving
      // level, the changes are $1 and $2, the level $3 and the article id $4.
      params.push_back(a.value);
      sets += (sets.empty() ? "" : ", ") + db::Quote(a.column) + " = $" + std::to_string(params.size());
    }
    // Appends the level to a comma-separated trail: null becomes "5", and a later approval by
    // level 4 makes it "5,4". Changes that set has_approved_by themselves must come without a
    // level, since PostgreSQL refuses to assign one column twice in an update.
    if (approving_level) {
      params.push_back(std::to_string(*approving_level));
      const std::string p = "$" + std::to_string(params.size());
      sets += (sets.empty() ? "" : ", ") + std::string("has_approved_by = CASE WHEN has_approved_by IS NULL THEN ") +
              p + " ELSE has_approved_by || ',' || " + p + " END";
    }
    // A status that is neither an approval nor a rejection brings no changes; the article is left
    // alone and only the decision is stored.
    if (!sets.empty()) {
      params.push_back(std::to_string(id));
      ex.Exec("UPDATE articles SET " + sets + " WHERE id = $" + std::to_string(params.size()), params);
    }
    db::Table<ArticleApprovals>(ex).Insert(decision);
  });
}

// Returns true only for the call that changed the row. An article published or deactivated since
// it was listed matches nothing and gives false.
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
  // Replaces the slug by the category's id, so that the list and its count filter on a number. The
  // category's own published flag is checked as well as the articles' flags.
  if (req.category) {
    const ArticleCategories category = categories_.FindOneBy("slug", *req.category);
    api::Published{req.published_only}.Check(category.is_publish);
    req.category_id = category.id;
  }
  return Render(repo_.GetAll(req));
}

// Gathers the ids of the whole page first and then loads names, files and categories in at most
// four queries, however many rows there are. The replies keep the order of the rows.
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
    // The list is created only when there are files, so an article without any has an unset field
    // and not an empty list.
    if (auto it = files.find(a.id); it != files.end()) {
      r.files.emplace();
      for (const ArticleFiles& f : it->second) r.files->push_back(article_files::ArticleFilesResponseMapper(f, domain_));
    }
    if (auto it = links.find(a.id); it != links.end()) {
      r.categories.emplace();
      for (const auto& link : it->second) {
        // A link without its category is shown as a null entry, which keeps the entries in step
        // with the links.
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

Articles ArticlesService::Save(const ArticlesCreateRequest& request, const api::Bearer& bearer) const {
  // The caller is the creator and decides the approval route; it is resolved once, and a
  // creation nobody can be held to is refused before anything is written.
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  if (!caller) throw base::InvalidInput("Invalid token: the caller named by the Authorization header is unknown");
  const users::Users& creator = *caller;
  // 0 stands for a creator without a level, and likewise for one whose level has no parent.
  const int32_t creator_level = creator.user_levels ? creator.user_levels->level_number : 0;
  const int32_t creator_parent =
      creator.user_levels && creator.user_levels->parent_level_id ? *creator.user_levels->parent_level_id : 0;

  // category_id is 0 because the real categories go into the link table, which Create fills from
  // the request's list.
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
  // Runs after the draft block, so a request that sets both flags is published and its draft date
  // cleared.
  if (request.is_publish.value_or(false)) {
    row.is_publish = true;
    row.published_at = records::Now();
    row.is_draft = false;
    row.drafted_at.reset();
  }
  if (request.created_at) row.created_at = ParseCreatedAt(*request.created_at);

  // A creator without a level, or whose level has the flag unset, needs no approval.
  const bool needs_approval =
      caller->user_levels && caller->user_levels->is_approval_active.value_or(false);
  ArticleApprovals approval{.approval_by = creator.id};
  // Comes after the publish block on purpose: it takes back the flag and date set there, so a
  // creator who needs approval cannot publish by asking for it. The article then waits for the
  // creator's parent level.
  if (needs_approval) {
    row.status_id = kWaiting;
    row.need_approval_from = creator_parent;
    row.is_publish = false;
    row.published_at.reset();
    approval.status_id = kWaiting;
    approval.message = "Need Approval";
    approval.approval_at_level = creator_level;
  } else {
    // Approved is not the same as published: is_publish stays as the request set it, so a draft is
    // stored as an approved draft.
    row.status_id = kApproved;
    approval.status_id = kApproved;
    approval.message = "Publish Otomatis";
  }

  // Every category is checked, in one statement, before anything is written.
  const std::vector<int32_t> category_ids = CategoryIds(request.category_ids);
  // The comparison works because CategoryIds has removed repeats: "3,7,3" is two ids and must find
  // two categories. With repeats left in, a valid list would look incomplete.
  if (categories_.CountByIds(category_ids) != category_ids.size()) throw db::NotFound();
  repo_.Create(row, std::move(approval), category_ids);
  return row;
}

// The first six columns are written on every update; the others only when the body carries them,
// so leaving one out keeps its stored value.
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
  if (r.ai_article_id) values.push_back({"ai_article_id", db::ToParam(*r.ai_article_id)});
  if (r.is_publish) values.push_back({"is_publish", db::ToParam(*r.is_publish)});
  if (r.is_draft) values.push_back({"is_draft", db::ToParam(*r.is_draft)});
  // A date that does not parse throws here, before the row is touched.
  if (r.created_at) values.push_back({"created_at", db::ToParam(ParseCreatedAt(*r.created_at))});
  repo_.Update(id, std::move(values));
}

// Types 2, 3 and 4 raise the views, shares and comments. A missing article fails in each of the
// branches.
void ArticlesService::UpdateActivityCount(uint64_t id, int activity_type) const {
  switch (activity_type) {
    case 2: repo_.Increment(id, "view_count"); break;
    case 3: repo_.Increment(id, "share_count"); break;
    case 4: repo_.Increment(id, "comment_count"); break;
    default: repo_.FindOne(id); break;  // the article must exist; nothing changes
  }
}

// Works out which columns a decision changes and leaves the writing to Approve.
void ArticlesService::UpdateApproval(ArticleApprovals& decision, int32_t approver_level_id,
                                     int32_t approver_level_number, int32_t approver_parent_level_id) const {
  std::vector<db::Assignment> changes;
  std::optional<int32_t> approving_level;
  if (decision.status_id == kApproved) {
    // Levels 2 and 3 pass the article on. An approver at level 3 whose parent level has id 7
    // leaves it waiting with need_approval_from = 7; an approver with another number publishes it
    // in the branch below.
    if (approver_level_number == 2 || approver_level_number == 3) {
      // Approved at this level: the article now waits for the level above the approver.
      changes = {{"need_approval_from", db::ToParam(approver_parent_level_id)}, {"status_id", db::ToParam(kWaiting)}};
    } else {
      changes = {{"need_approval_from", std::nullopt},          {"status_id", db::ToParam(kApproved)},
                 {"is_publish", db::ToParam(true)},             {"published_at", db::ToParam(records::Now())},
                 {"is_draft", db::ToParam(false)},              {"drafted_at", std::nullopt}};
    }
    // The trail records the level's id, not its number, for approvals that pass the article on as
    // well as for final ones.
    approving_level = approver_level_id;
  } else if (decision.status_id == kRejected) {
    // Clearing the trail makes a later round of approvals start afresh. No approving level is set,
    // so Approve does not append to the column it is clearing.
    changes = {{"status_id", db::ToParam(kRejected)}, {"need_approval_from", std::nullopt},
               {"has_approved_by", std::nullopt}};
  }
  repo_.Approve(changes, approving_level, decision);
}

// ---- service: thumbnails -------------------------------------------------------------------

void ArticlesService::SaveThumbnail(const resource::Uploads& files, uint64_t id) const {
  // The three callbacks give a file its name, tell whether a name is taken, and record the stored
  // object on the article. Each file overwrites the same two columns, which is why the last one
  // remains.
  resource::StoreUploads(
      files, minio_,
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

storage::StoredObject ArticlesService::Viewer(std::string_view name,
                                              const resource::ViewerAsk& request,
                                              api::Published published) const {
  // The default picture is also the answer for an article that has a thumbnail name but no stored
  // path.
  std::string key = std::string(kThumbnailFolder) + std::string(kDefaultThumbnail);
  if (name != kDefaultThumbnail) {
    const std::optional<Articles> article = repo_.FindByThumbnailName(name);
    if (!article) throw db::NotFound();
    // Null flags count as not published but active. The check comes before the object is opened,
    // so hidden articles do not reach the storage.
    published.Check(article->is_publish.value_or(false) && article->is_active.value_or(true));
    if (article->thumbnail_path) key = *article->thumbnail_path;
  }
  return resource::OpenForViewer(minio_, key, request);
}

// ---- service: the publishing job ------------------------------------------------------------

void ArticlesService::PublishDue() const {
  // Read once, so that all articles in a pass are measured against the same moment.
  const records::Timestamp now = records::Now();
  for (const auto& s : repo_.ScheduledArticles()) {
    // The date is stored as it was given, so the plain form is tried first and then the general
    // timestamp parser.
    std::optional<records::Timestamp> due = ParseDateTime(s.publish_schedule);
    if (!due) due = records::ParseTimestamp(s.publish_schedule);
    if (!due) {
      std::lock_guard lock(unparsed_mutex_);
      // emplace reports false for an entry already present, so the warning is not repeated on each
      // run of the job. The lock guards this shared record.
      if (unparsed_.emplace(s.id, s.publish_schedule).second) {
        log_.Warn().Int("article_id", s.id).Str("publish_schedule", s.publish_schedule)
            .Msg("the publishing date of an article is not a date; it is left alone");
      }
      continue;
    }
    // A date equal to now counts as due.
    if (*due > now) continue;
    // Logged only by the process whose update changed the row, so one publication gives one log
    // line.
    if (repo_.PublishIfDue(s.id)) log_.Info().Int("article_id", s.id).Msg("scheduled article published");
  }
}

// ---- module ----------------------------------------------------------------------------------

ArticlesModule::ArticlesModule(resource::Context& ctx)
    : repository(ctx.db, static_cast<size_t>(std::max<int64_t>(ctx.cfg.search.cache_ids, 0))),
      service(repository, ctx.Get<article_categories::ArticleCategoriesModule>().repository, ctx),
      statistics_repository(ctx.db),
      statistics(statistics_repository, ctx),
      publish_due_(ctx.cfg.scheduler.publish_due) {}

// With the job switched off in the configuration there is nothing to run. Otherwise it runs every
// 60 seconds, so an article may appear up to about a minute after its date. The job keeps a
// pointer to this module, which must outlive it.
std::vector<resource::Job> ArticlesModule::Jobs() {
  if (!publish_due_) return {};
  return {resource::Job{"publish due articles", std::chrono::seconds(60), [this] { service.PublishDue(); }}};
}

void ArticlesModule::Routes(api::Routes& routes) {
  // Who wrote the article a write or a decision is about.
  auto creator = [&db = repository.Db()](resource::IdOf id) {
    // Builds an owner lookup on the article's creator from any source of the id: path, query or
    // body.
    return resource::OwnerIn(db, "articles", "created_by_id", std::move(id));
  };
  // An update that publishes the article or sets its approval status decides on it.
  const resource::IdOf decided = [](http::Ctx& c) -> std::optional<uint64_t> {
    const ArticlesUpdateRequest r = api::ParseAndValidate<ArticlesUpdateRequest>(c);
    // No id means the update decides nothing. A body with only a new title, or with isPublish
    // false, ends here; isPublish true or any statusId returns the article's id.
    if (!r.is_publish.value_or(false) && !r.status_id) return std::nullopt;
    return resource::PathId()(c);
  };
  api::Group g = routes.MakeGroup("/articles");
  g.Get("/", api::ListRoute<ArticlesQueryRequestContext>(service, "Articles list successfully retrieved"))
      .Summary("List active articles with their files and categories").PublishedForPublic()
      .Describe("q", "words searched in the title, tags, description and content: all of them in any order, "
                     "\"a phrase\" in quotes, -word to leave one out, or between alternatives; case and accents "
                     "are ignored. The best matches come first (a title outweighs tags, then the description, then "
                     "the content), the newest among equals, unless sortBy is given. At most 200 characters")
      .Answers(422, "q is longer than 200 characters: the field map");
  g.Get("/old-id/:id", [this](http::Ctx& c) {
     api::Ok(c, "Articles successfully retrieved",
             records::ToJson(service.ShowByOldId(api::ParseId(c.Param("id")), {api::PublishedOnly(c)})));
   })
      .Reply<ArticlesResponse>()
      .Summary("Get by the id in the former system").PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "Articles successfully retrieved")).PublishedForPublic();
  g.Post("/", api::CreateRoute<ArticlesCreateRequest>(service, "Articles successfully created"))
      .Summary(
          "Create as the caller: published at once, or waiting for approval by the caller's parent "
          "level")
      .Staff();
  // Being the owner allows the edit, while DecidesOn applies only when the body publishes the
  // article or sets its status.
  g.Put("/:id", api::UpdateRoute<ArticlesUpdateRequest>(service, "Articles successfully updated"))
      .Summary("Update the fields the body carries")
      .OwnedBy(creator(resource::PathId()))
      .DecidesOn(creator(decided))
      .Staff();
  g.Put("/banner/:id",
        [this](http::Ctx& c) {
          const uint64_t id = api::ParseId(c.Param("id"));
          // The flag comes from the query string; this route reads no body.
          service.UpdateBanner(id, api::FromQuery<BannerQuery>(c).is_banner);
          api::Ok(c, "Articles successfully banner updated");
        })
      .Query<BannerQuery>()
      .Summary("Set the banner flag")
      .OwnedBy(creator(resource::PathId()))
      .Staff();
  g.Post("/thumbnail/:id",
         [this](http::Ctx& c) {
           const uint64_t id = api::ParseId(c.Param("id"));
           service.SaveThumbnail(c.FormBody().Files("files"), id);
           api::Ok(c, "Thumbnail of Articles successfully created");
         })
      .Files("files")
      .FilesOptional()
      .Summary("Upload the article's thumbnail (field files; the last file is kept)")
      .OwnedBy(creator(resource::PathId()))
      .Staff();
  resource::OffersVariants(
      g.Get("/thumbnail/viewer/:thumbnailName",
            [this](http::Ctx& c) {
              resource::SendStored(
                  c, service.Viewer(c.Param("thumbnailName"), resource::ViewerRequest(c),
                                    {api::PublishedOnly(c)}));
            })
          .Streams("image/*", api::ErrorBody::kEnvelope)
          .Describe("thumbnailName", "the thumbnail's file name, or empty-image.jpg")
          .Summary("The thumbnail's bytes (empty-image.jpg: the default picture; for the public, "
                   "of published, active "
                   "articles only)")
          .PublishedForPublic());
  // The id is in the query, so both checks read it from there, as the handler does. Scheduling
  // leads to publishing through the job, and therefore counts as a decision too.
  g.Post("/publish-scheduling",
         [this](http::Ctx& c) {
           const PublishSchedulingQuery query = api::FromQuery<PublishSchedulingQuery>(c);
           service.PublishScheduling(query.id, query.date);
           api::Ok(c, "Publish Scheduling of Articles successfully saved");
         })
      .Query<PublishSchedulingQuery>()
      .Summary("Store the requested publishing date as given")
      .OwnedBy(creator(resource::QueryId("id")))
      .DecidesOn(creator(resource::QueryId("id")))
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "Articles successfully deleted"))
      .OwnedBy(creator(resource::PathId()))
      .Staff();
  // Adds the statistics routes to the same group, so they also sit under /articles.
  StatisticsRoutes(g, statistics);
}

}  // namespace articles
