// Articles: table row, requests, query, reply and the statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "modules/article_categories/records.h"
#include "modules/article_files/records.h"
#include "platform/api/pagination.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace articles {

// One row of the table. Members whose column may be NULL are std::optional, so a missing value
// stays distinct from 0, false or an empty text; id, created_at and updated_at are plain. A new
// column needs both a member here and an entry in kFields, which ties the column name, the member
// pointer, the key and the SQL type together.
struct Articles {
  // The SQL in shown.h and statistics.cpp writes the table name out instead of using this
  // constant, so a rename has to reach those texts too.
  static constexpr std::string_view kTable = "articles";
  int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  // A single category of the row, apart from the linked ones: the create and update requests carry
  // only the list categoryIds, while the reply has both categoryId and categories.
  std::optional<int32_t> category_id;
  std::optional<std::string> html_description;
  std::optional<int32_t> type_id;
  std::optional<std::string> tags;
  std::optional<std::string> thumbnail_name;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> page_url;
  std::optional<int32_t> created_by_id;
  std::optional<int32_t> ai_article_id;
  // The three counters default to 0 in the database but are still nullable, so code that reads
  // them has to expect an empty value as well as 0.
  std::optional<int32_t> comment_count;
  std::optional<int32_t> share_count;
  std::optional<int32_t> view_count;
  std::optional<int32_t> status_id;
  std::optional<int32_t> old_id;
  std::optional<int32_t> need_approval_from;
  std::optional<std::string> has_approved_by;
  // The public conditions in shown.h test this flag with "= true", so NULL hides an article just
  // as false does.
  std::optional<bool> is_publish;
  std::optional<bool> is_banner;
  // One of the public's sort keys. The summary statistics do not look at it: they place an article
  // in today or this week by created_at.
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_draft;
  std::optional<records::Timestamp> drafted_at;
  // Kept as text, unlike published_at and drafted_at, so comparing two values orders strings and
  // not points in time.
  std::optional<std::string> publish_schedule;
  // Independent of is_publish: shown.h asks for both, so clearing this flag hides a published
  // article from the public without changing its published state.
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // Only the columns and the public's sort keys are read from this list; the records below are
  // written out. The requests
  // read the texts and typeId as never null where the columns are nullable, createdAt as text
  // and categoryIds as links, not a column; an update writes a list of its own (the flags and
  // ids only when sent); the reply joins the category's and the creator's names, computes the
  // thumbnail's address and carries the files and categories; the filters join the categories
  // and match texts on the qualified columns with LOWER(...) LIKE. The search key q reads the
  // generated column search_vector, which no record carries (app/database/search.cpp makes it).
  static constexpr auto kFields = records::Declare(
      //             column                member                          key                 type                        rules  appears in
      records::Field("id",                 &Articles::id,                  "id",               db::Serial,                 "",    0),
      records::Field("title",              &Articles::title,               "title",            db::Varchar,                "",    0)
          .SortedForPublic(),
      records::Field("slug",               &Articles::slug,                "slug",             db::Varchar,                "",    0),
      records::Field("description",        &Articles::description,         "description",      db::Varchar,                "",    0),
      records::Field("category_id",        &Articles::category_id,         "categoryId",       db::Int4,                   "",    0),
      records::Field("html_description",   &Articles::html_description,    "htmlDescription",  db::Varchar,                "",    0),
      records::Field("type_id",            &Articles::type_id,             "typeId",           db::Int4,                   "",    0),
      records::Field("tags",               &Articles::tags,                "tags",             db::Varchar,                "",    0),
      records::Field("thumbnail_name",     &Articles::thumbnail_name,      "thumbnailName",    db::Varchar,                "",    0),
      records::Field("thumbnail_path",     &Articles::thumbnail_path,      "thumbnailPath",    db::Varchar,                "",    0),
      records::Field("page_url",           &Articles::page_url,            "pageUrl",          db::Varchar,                "",    0),
      records::Field("created_by_id",      &Articles::created_by_id,       "createdById",      db::Int4,                   "",    0),
      records::Field("ai_article_id",      &Articles::ai_article_id,       "aiArticleId",      db::Int4,                   "",    0),
      records::Field("comment_count",      &Articles::comment_count,       "commentCount",     db::Int4.Default("0"),      "",    0),
      records::Field("share_count",        &Articles::share_count,         "shareCount",       db::Int4.Default("0"),      "",    0),
      records::Field("view_count",         &Articles::view_count,          "viewCount",        db::Int4.Default("0"),      "",    0),
      records::Field("status_id",          &Articles::status_id,           "statusId",         db::Int4,                   "",    0),
      records::Field("old_id",             &Articles::old_id,              "oldId",            db::Int4,                   "",    0),
      records::Field("need_approval_from", &Articles::need_approval_from,  "needApprovalFrom", db::Int4,                   "",    0),
      records::Field("has_approved_by",    &Articles::has_approved_by,     "hasApprovedBy",    db::Varchar,                "",    0),
      records::Field("is_publish",         &Articles::is_publish,          "isPublish",        db::Bool.Default("false"),  "",    0),
      records::Field("is_banner",          &Articles::is_banner,           "isBanner",         db::Bool.Default("false"),  "",    0),
      records::Field("published_at",       &Articles::published_at,        "publishedAt",      db::TimestampNoTz,          "",    0)
          .SortedForPublic(),
      records::Field("is_draft",           &Articles::is_draft,            "isDraft",          db::Bool.Default("false"),  "",    0),
      records::Field("drafted_at",         &Articles::drafted_at,          "draftedAt",        db::TimestampNoTz,          "",    0),
      records::Field("publish_schedule",   &Articles::publish_schedule,    "publishSchedule",  db::Varchar,                "",    0),
      records::Field("is_active",          &Articles::is_active,           "isActive",         db::Bool.Default("true"),   "",    0),
      records::Field("created_at",         &Articles::created_at,          "createdAt",        db::CreatedAt,              "",    0)
          .SortedForPublic(),
      records::Field("updated_at",         &Articles::updated_at,          "updatedAt",        db::UpdatedAt,              "",    0));
  // Hands the row and the visitor to records::EachColumn, so the type of V decides what happens
  // with the columns. The method is not const, which lets a visitor write the members as well as
  // read them.
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// What a client sends to create an article. Members that may be left out are std::optional, so
// "not sent" can be told apart from false or 0; the others are plain because their keys are
// required.
struct ArticlesCreateRequest {
  std::string title;
  std::string slug;
  std::string description;
  std::string html_description;
  std::string category_ids;  // "3,7": at most 100 ids, each linked once however often listed
  int32_t type_id = 0;
  std::string tags;
  std::optional<int32_t> ai_article_id;
  std::optional<std::string> created_at;  // "2024-05-17 08:30:00", UTC
  std::optional<bool> is_publish;
  std::optional<bool> is_draft;
  std::optional<int32_t> old_id;

  // Pairs each key with its member and its rules. The keys are what clients send, so renaming one
  // breaks them, while a member can be renamed freely as long as its line here follows.
  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("slug", slug, "required");
    v("description", description, "required");
    v("htmlDescription", html_description, "required");
    // With commalist the limit counts ids and not characters: "3,7" counts as 2.
    v("categoryIds", category_ids, "required,commalist,max=100");
    v("typeId", type_id, "required");
    v("tags", tags, "required");
    // From here on the keys have no rules: leaving one out is valid and keeps its member empty.
    v("aiArticleId", ai_article_id);
    v("createdAt", created_at);
    v("isPublish", is_publish);
    v("isDraft", is_draft);
    v("oldId", old_id);
  }
};

// An update has to send the texts, categoryIds and typeId again in full, as a create does, and not
// just what changed. statusId can be set here but not on create, and oldId on create but not here.
struct ArticlesUpdateRequest {
  std::string title;
  std::string slug;
  std::string description;
  std::string html_description;
  std::string category_ids;  // validated, not used: links do not change on update
  int32_t type_id = 0;
  std::string tags;
  std::optional<std::string> created_at;
  std::optional<int32_t> ai_article_id;
  std::optional<bool> is_publish;
  std::optional<bool> is_draft;
  std::optional<int32_t> status_id;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("slug", slug, "required");
    v("description", description, "required");
    v("htmlDescription", html_description, "required");
    // The key stays required although the links are left alone, so clients must keep sending a
    // valid list with every update.
    v("categoryIds", category_ids, "required,commalist,max=100");
    v("typeId", type_id, "required");
    v("tags", tags, "required");
    v("createdAt", created_at);
    v("aiArticleId", ai_article_id);
    v("isPublish", is_publish);
    v("isDraft", is_draft);
    v("statusId", status_id);
  }
};

// The typed filters of a list request, as ToParamRequest builds them. An empty optional means the
// filter was not given, which for the flags differs from false: is_draft = false asks for articles
// that are not drafts.
struct ArticlesQueryRequest {
  std::optional<std::string> q;  // words searched in the text, ranked (see ArticlesRepository::GetAll)
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> tags;
  std::optional<std::string> category;  // a category slug
  // The id filters are wider than the int32_t members of the row, so a number above 2,147,483,647
  // can be held here although no row can have it.
  std::optional<int64_t> category_id;
  std::optional<int64_t> type_id;
  std::optional<int64_t> status_id;
  std::optional<bool> is_publish;
  std::optional<bool> is_draft;
  std::optional<bool> is_banner;
  std::optional<int64_t> created_by_id;
  // No query key maps to this member and ToParamRequest leaves it false, so a client cannot switch
  // it through the query string. Code that serves the public has to set it itself.
  bool published_only = false;  // the public's view: published articles only, whatever the filters
  // Also left at its default by ToParamRequest; whoever builds the request has to fill it in
  // separately.
  api::Pagination pagination;
};

// The query string as plain text, numbers and flags included; a key that is not sent leaves its
// member empty. A new filter needs four changes that belong together: a member here, a line in
// Fields, a member in ArticlesQueryRequest and a line in ToParamRequest.
struct ArticlesQueryRequestContext {
  std::string q, title, description, tags, category, category_id, type_id, status_id, is_publish, is_draft,
      is_banner, created_by_id;

  template <class V>
  void Fields(V& v) {
    // The only key with a rule at this stage. The others are taken as they come and are converted
    // in ToParamRequest.
    v("q", q, "max=200");
    v("title", title);
    v("description", description);
    v("tags", tags);
    v("category", category);
    v("categoryId", category_id);
    v("typeId", type_id);
    v("statusId", status_id);
    v("isPublish", is_publish);
    v("isDraft", is_draft);
    v("isBanner", is_banner);
    v("createdById", created_by_id);
  }
  // The database parses q with a stack of 32 operators, and every minus sign outside quotes may
  // take a place on it ("a ------...b" fails to parse): with at most this many a search always
  // parses, and nobody searches for more exclusions.
  static constexpr size_t kMaxSearchExclusions = 30;

  // Checks the search text first and converts the filters only when it passes, so a search with
  // too many minus signs ends in a validation error before a query request exists. For the text a
  // --"b-c" -d the count is 3: two before the phrase, none inside it, one after.
  ArticlesQueryRequest ToParamRequest() const {
    size_t minus = 0;
    bool quoted = false;
    for (char c : q) {
      // Each double quote flips the state, so a minus inside a phrase is not counted. Outside
      // quotes a hyphen within a word counts like an exclusion: well-known adds 1.
      if (c == '"') quoted = !quoted;
      else if (c == '-' && !quoted) ++minus;
    }
    // Exactly 30 minus signs pass and the 31st is refused. The message takes its number from the
    // constant, so changing the limit changes both.
    if (minus > kMaxSearchExclusions)
      throw api::ValidationError({{"Q", "Q must contain at most " + std::to_string(kMaxSearchExclusions) +
                                            " minus signs outside quotes"}});
    // Designated initializers must follow the order in which ArticlesQueryRequest declares its
    // members, so moving a member there means moving its line here.
    return {.q = api::TextFilter(q),
            .title = api::TextFilter(title),
            .description = api::TextFilter(description),
            .tags = api::TextFilter(tags),
            .category = api::TextFilter(category),
            .category_id = api::IntFilter(category_id),
            .type_id = api::IntFilter(type_id),
            .status_id = api::IntFilter(status_id),
            .is_publish = api::BoolFilter(is_publish),
            .is_draft = api::BoolFilter(is_draft),
            .is_banner = api::BoolFilter(is_banner),
            .created_by_id = api::IntFilter(created_by_id)};
  }
};

// An article as clients receive it. The row's approval, draft and schedule members are not part of
// it, nor are the thumbnail's name and path, which thumbnail_url stands in for.
struct ArticlesResponse {
  int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> html_description;
  std::optional<int32_t> category_id;
  // Plain text where category_id is optional: without a name to fill in, the reply carries an
  // empty text and not null. thumbnail_url and created_by_name work the same way.
  std::string category_name;
  std::optional<int32_t> type_id;
  std::optional<std::string> tags;
  std::string thumbnail_url;
  std::optional<std::string> page_url;
  std::optional<int32_t> created_by_id;
  std::string created_by_name;
  std::optional<int32_t> share_count;
  std::optional<int32_t> view_count;
  std::optional<int32_t> comment_count;
  std::optional<int32_t> ai_article_id;
  std::optional<int32_t> old_id;
  std::optional<int32_t> status_id;
  std::optional<bool> is_banner;
  std::optional<bool> is_publish;
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};
  // The outer optional keeps "no list was filled in" apart from a list with no files.
  std::optional<std::vector<article_files::ArticleFilesResponse>> files;
  // Two layers of optional: the whole list may be absent, and a single entry within it may be
  // empty too, so check each entry before reading it.
  std::optional<std::vector<std::optional<article_categories::ArticleCategoriesResponse>>> categories;

  // Members shared with the row use the same keys as kFields. Those two lists are written
  // separately, so a changed key has to be changed in both.
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("title", title);
    v("slug", slug);
    v("description", description);
    v("htmlDescription", html_description);
    v("categoryId", category_id);
    v("categoryName", category_name);
    v("typeId", type_id);
    v("tags", tags);
    v("thumbnailUrl", thumbnail_url);
    v("pageUrl", page_url);
    v("createdById", created_by_id);
    v("createdByName", created_by_name);
    v("shareCount", share_count);
    v("viewCount", view_count);
    v("commentCount", comment_count);
    v("aiArticleId", ai_article_id);
    v("oldId", old_id);
    v("statusId", status_id);
    v("isBanner", is_banner);
    v("isPublish", is_publish);
    v("publishedAt", published_at);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
    v("files", files);
    v("categories", categories);
  }
};

// ---- statistics

struct ArticleSummaryStats {
  // The counts nest: an article of today is also in this week and in the total, so they must not
  // be added up. Both starts are 00:00 UTC.
  int64_t total_today = 0;
  int64_t total_this_week = 0;
  int64_t total_all = 0;
  // The three sums run over the author's articles of all time, not over those of today or this
  // week.
  int64_t total_views = 0;
  int64_t total_shares = 0;
  int64_t total_comments = 0;

  template <class V>
  void Fields(V& v) {
    v("totalToday", total_today);
    v("totalThisWeek", total_this_week);
    v("totalAll", total_all);
    v("totalViews", total_views);
    v("totalShares", total_shares);
    v("totalComments", total_comments);
  }
};

// One level group and its number of active articles. A group without such articles has no entry at
// all, so a reader should not expect an entry with 0.
struct ArticlePerUserLevelStats {
  int32_t user_level_id = 0;
  std::string user_level_name;
  int64_t total_article = 0;

  template <class V>
  void Fields(V& v) {
    v("userLevelId", user_level_id);
    v("userLevelName", user_level_name);
    v("totalArticle", total_article);
  }
};

// One month of a year. The three lists have one entry per day of the month, with day 1 at index 0:
// for February 2024 each has 29 entries, and the 17th is at index 16.
struct ArticleMonthlyStats {
  int32_t year = 0;
  int32_t month = 0;
  std::vector<int64_t> view;
  std::vector<int64_t> comment;
  std::vector<int64_t> share;

  template <class V>
  void Fields(V& v) {
    v("year", year);
    v("month", month);
    v("view", view);
    v("comment", comment);
    v("share", share);
  }
};

// Query keys of the statistic and scheduling routes.
struct ArticlePerUserLevelStatsQuery {
  std::string start_date, end_date;
  template <class V>
  void Fields(V& v) {
    v("startDate", start_date);
    v("endDate", end_date);
  }
};
struct ArticleMonthlyStatsQuery {
  // The key is only required here; MonthlyStats checks that the year lies in 1900 to 2100.
  int64_t year = 0;
  template <class V>
  void Fields(V& v) {
    v("year", year, "required");
  }
};
struct BannerQuery {
  bool is_banner = false;
  template <class V>
  void Fields(V& v) {
    v("isBanner", is_banner, "required");
  }
};
struct PublishSchedulingQuery {
  // Unsigned, so it cannot hold a negative id, but wider than the row's int32_t id: a value above
  // 2,147,483,647 fits here and matches no article.
  uint64_t id = 0;
  // Has no rule, so a request without a date passes validation and leaves this text empty.
  std::string date;
  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("date", date);
  }
};

}  // namespace articles
