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
#include "platform/records/timestamp.h"

namespace articles {

struct Articles {
  static constexpr std::string_view kTable = "articles";
  int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<int32_t> category_id;
  std::optional<std::string> html_description;
  std::optional<int32_t> type_id;
  std::optional<std::string> tags;
  std::optional<std::string> thumbnail_name;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> page_url;
  std::optional<int32_t> created_by_id;
  std::optional<int32_t> ai_article_id;
  std::optional<int32_t> comment_count;
  std::optional<int32_t> share_count;
  std::optional<int32_t> view_count;
  std::optional<int32_t> status_id;
  std::optional<int32_t> old_id;
  std::optional<int32_t> need_approval_from;
  std::optional<std::string> has_approved_by;
  std::optional<bool> is_publish;
  std::optional<bool> is_banner;
  std::optional<records::Timestamp> published_at;
  std::optional<bool> is_draft;
  std::optional<records::Timestamp> drafted_at;
  std::optional<std::string> publish_schedule;
  std::optional<bool> is_active;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("title", title, db::Varchar);
    v("slug", slug, db::Varchar);
    v("description", description, db::Varchar);
    v("category_id", category_id, db::Int4);
    v("html_description", html_description, db::Varchar);
    v("type_id", type_id, db::Int4);
    v("tags", tags, db::Varchar);
    v("thumbnail_name", thumbnail_name, db::Varchar);
    v("thumbnail_path", thumbnail_path, db::Varchar);
    v("page_url", page_url, db::Varchar);
    v("created_by_id", created_by_id, db::Int4);
    v("ai_article_id", ai_article_id, db::Int4);
    v("comment_count", comment_count, db::Int4.Default("0"));
    v("share_count", share_count, db::Int4.Default("0"));
    v("view_count", view_count, db::Int4.Default("0"));
    v("status_id", status_id, db::Int4);
    v("old_id", old_id, db::Int4);
    v("need_approval_from", need_approval_from, db::Int4);
    v("has_approved_by", has_approved_by, db::Varchar);
    v("is_publish", is_publish, db::Bool.Default("false"));
    v("is_banner", is_banner, db::Bool.Default("false"));
    v("published_at", published_at, db::TimestampNoTz);
    v("is_draft", is_draft, db::Bool.Default("false"));
    v("drafted_at", drafted_at, db::TimestampNoTz);
    v("publish_schedule", publish_schedule, db::Varchar);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

struct ArticlesCreateRequest {
  std::string title;
  std::string slug;
  std::string description;
  std::string html_description;
  std::string category_ids;  // "3,7"
  int32_t type_id = 0;
  std::string tags;
  std::optional<int32_t> ai_article_id;
  std::optional<std::string> created_at;  // "2024-05-17 08:30:00", UTC
  std::optional<int32_t> created_by_id;
  std::optional<bool> is_publish;
  std::optional<bool> is_draft;
  std::optional<int32_t> old_id;

  template <class V>
  void Fields(V& v) {
    v("title", title, "required");
    v("slug", slug, "required");
    v("description", description, "required");
    v("htmlDescription", html_description, "required");
    v("categoryIds", category_ids, "required");
    v("typeId", type_id, "required");
    v("tags", tags, "required");
    v("aiArticleId", ai_article_id);
    v("createdAt", created_at);
    v("createdById", created_by_id);
    v("isPublish", is_publish);
    v("isDraft", is_draft);
    v("oldId", old_id);
  }
};

struct ArticlesUpdateRequest {
  std::string title;
  std::string slug;
  std::string description;
  std::string html_description;
  std::string category_ids;  // validated, not used: links do not change on update
  int32_t type_id = 0;
  std::string tags;
  std::optional<std::string> created_at;
  std::optional<int32_t> created_by_id;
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
    v("categoryIds", category_ids, "required");
    v("typeId", type_id, "required");
    v("tags", tags, "required");
    v("createdAt", created_at);
    v("createdById", created_by_id);
    v("aiArticleId", ai_article_id);
    v("isPublish", is_publish);
    v("isDraft", is_draft);
    v("statusId", status_id);
  }
};

struct ArticlesQueryRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> tags;
  std::optional<std::string> category;  // a category slug
  std::optional<int64_t> category_id;
  std::optional<int64_t> type_id;
  std::optional<int64_t> status_id;
  std::optional<bool> is_publish;
  std::optional<bool> is_draft;
  std::optional<bool> is_banner;
  std::optional<int64_t> created_by_id;
  bool published_only = false;  // the public's view: published articles only, whatever the filters
  api::Pagination pagination;
};

struct ArticlesQueryRequestContext {
  std::string title, description, tags, category, category_id, type_id, status_id, is_publish, is_draft,
      is_banner, created_by_id;

  template <class V>
  void Fields(V& v) {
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
  ArticlesQueryRequest ToParamRequest() const {
    return {.title = api::TextFilter(title),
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

struct ArticlesResponse {
  int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> html_description;
  std::optional<int32_t> category_id;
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
  std::optional<std::vector<article_files::ArticleFilesResponse>> files;
  std::optional<std::vector<std::optional<article_categories::ArticleCategoriesResponse>>> categories;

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
  int64_t total_today = 0;
  int64_t total_this_week = 0;
  int64_t total_all = 0;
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
  uint64_t id = 0;
  std::string date;
  template <class V>
  void Fields(V& v) {
    v("id", id, "required");
    v("date", date);
  }
};

}  // namespace articles
