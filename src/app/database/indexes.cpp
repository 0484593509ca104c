#include "app/database/indexes.h"

#include <string>

namespace app {

namespace {

// One index: its name, its table and what follows the table in CREATE INDEX.
struct Index {
  std::string_view name;
  std::string_view table;
  std::string_view definition;
};

// Each index names the statement it serves. The lists count and page with the same conditions
// ("is_active = $1 ... ORDER BY id DESC LIMIT"), so an index that leads with the filter's
// columns and ends with id gives both the count (index only) and the page (in order).
// Counters (view_count, share_count, comment_count) are in no index, so raising one stays a
// heap-only update.
constexpr Index kIndexes[] = {
    // ---- articles
    // GET /articles: count and page of the active articles, newest id first.
    {"idx_articles_active_id", "articles", "(is_active, id)"},
    // GET /articles?isPublish= and the published-only list the public sees.
    {"idx_articles_active_publish_id", "articles", "(is_active, is_publish, id)"},
    // GET /articles?typeId=, ?statusId=, ?createdById=, ?isBanner=, ?isDraft=.
    {"idx_articles_type_id", "articles", "(type_id, is_active, id)"},
    {"idx_articles_status_id", "articles", "(status_id, is_active, id)"},
    // Also the summary statistic: "... FROM articles WHERE created_by_id = $1".
    {"idx_articles_created_by_id", "articles", "(created_by_id, is_active, id)"},
    {"idx_articles_banner_id", "articles", "(is_banner, is_active, id)"},
    {"idx_articles_draft_id", "articles", "(is_draft, is_active, id)"},
    // GET /articles?sortBy=created_at: "ORDER BY articles.created_at [DESC] LIMIT".
    {"idx_articles_created_at", "articles", "(created_at)"},
    // The public's sort keys (SortedForPublic): "WHERE is_active = $1 ... AND is_publish = $n
    // ORDER BY articles.<key> [DESC], articles.id [DESC] LIMIT", and past the first page its
    // ids alone, read from the index.
    {"idx_articles_public_title", "articles", "(is_active, is_publish, title, id)"},
    {"idx_articles_public_created_at", "articles", "(is_active, is_publish, created_at, id)"},
    {"idx_articles_public_published_at", "articles", "(is_active, is_publish, published_at, id)"},
    // GET /articles/old-id/:id: "WHERE old_id = $1 ORDER BY id LIMIT 1".
    {"idx_articles_old_id", "articles", "(old_id, id)"},
    // GET /articles/thumbnail/viewer/:name: "WHERE thumbnail_name = $1".
    {"idx_articles_thumbnail_name", "articles", "(thumbnail_name, id)"},
    // The publishing job: "WHERE publish_schedule IS NOT NULL AND publish_schedule <> '' ...".
    {"idx_articles_scheduled", "articles", "(id) WHERE publish_schedule IS NOT NULL AND publish_schedule <> ''"},
    // GET /articles?title=, ?description=, ?tags=: "LOWER(articles.title) LIKE '%...%'".
    {"idx_articles_title_trgm", "articles", "USING gin (lower(title) gin_trgm_ops)"},
    {"idx_articles_description_trgm", "articles", "USING gin (lower(description) gin_trgm_ops)"},
    {"idx_articles_tags_trgm", "articles", "USING gin (lower(tags) gin_trgm_ops)"},

    // ---- category links
    // An article page's links: "WHERE article_id = ANY($1) ORDER BY id".
    {"idx_article_category_details_article_id", "article_category_details", "(article_id, id)"},
    // GET /articles?categoryId= / ?category=: "JOIN ... acd ON acd.article_id = articles.id
    // WHERE acd.category_id = $1"; the article id lets the count stay in the index.
    {"idx_article_category_details_category_id", "article_category_details", "(category_id, article_id)"},

    // ---- categories
    // GET /article-categories/slug/:slug, /old/:id.
    {"idx_article_categories_slug", "article_categories", "(slug, id)"},
    {"idx_article_categories_old_category_id", "article_categories", "(old_category_id, id)"},
    // The public's list and its sort keys, as for the articles.
    {"idx_article_categories_public_id", "article_categories", "(is_active, is_publish, id)"},
    {"idx_article_categories_public_title", "article_categories", "(is_active, is_publish, title, id)"},
    {"idx_article_categories_public_position", "article_categories", "(is_active, is_publish, position, id)"},

    // ---- files
    // An article page's files and GET /article-files?articleId=: "WHERE article_id = ..." by id.
    {"idx_article_files_article_id", "article_files", "(article_id, id)"},
    // GET /article-files: count and page of the active files.
    {"idx_article_files_active_id", "article_files", "(is_active, id)"},
    // GET /article-files/viewer/:filename: "WHERE file_name = $1".
    {"idx_article_files_file_name", "article_files", "(file_name, id)"},
    // The public's list: "WHERE is_active = $1 AND is_publish = $2 ORDER BY id DESC", and past
    // the first page its ids alone, read from the index; the article's id rides along, since the
    // public sees only files of published articles.
    {"idx_article_files_public_id", "article_files", "(is_active, is_publish, id) INCLUDE (article_id)"},
    // GET /article-files?fileName=: "LOWER(file_name) LIKE '%...%'".
    {"idx_article_files_file_name_trgm", "article_files", "USING gin (lower(file_name) gin_trgm_ops)"},

    // ---- comments
    // GET /article-comments?articleId=: "WHERE is_active = $1 AND article_id = $2 ORDER BY id".
    {"idx_article_comments_article_id", "article_comments", "(article_id, is_active, id)"},
    // GET /article-comments: count and page of the active comments.
    {"idx_article_comments_active_id", "article_comments", "(is_active, id)"},
    // ?parentId= (the replies to a comment) and ?commentFrom=.
    {"idx_article_comments_parent_id", "article_comments", "(parent_id, is_active, id)"},
    {"idx_article_comments_comment_from", "article_comments", "(comment_from, is_active, id)"},
    // ?message=: "LOWER(message) LIKE '%...%'".
    {"idx_article_comments_message_trgm", "article_comments", "USING gin (lower(message) gin_trgm_ops)"},
    // The public's list and its sort key: "WHERE is_active = $1 ... AND is_public = $n ORDER BY
    // [created_at,] id", with the article's id along (comments of published articles only).
    {"idx_article_comments_public_id", "article_comments", "(is_active, is_public, id) INCLUDE (article_id)"},
    {"idx_article_comments_public_created_at", "article_comments",
     "(is_active, is_public, created_at, id) INCLUDE (article_id)"},

    // ---- static pages
    // The list and the public's sort key: "WHERE is_active = $1 ORDER BY [title,] id".
    {"idx_custom_static_pages_active_id", "custom_static_pages", "(is_active, id)"},
    {"idx_custom_static_pages_title", "custom_static_pages", "(is_active, title, id)"},

    // ---- approvals and histories
    // GET /article-approvals?articleId=.
    {"idx_article_approvals_article_id", "article_approvals", "(article_id, id)"},
    // A record's history: "WHERE module_type = $1 AND module_id = $2".
    {"idx_approval_histories_module", "approval_histories", "(module_type, module_id, created_at)"},

    // ---- activity logs
    // GET /activity-logs?articleId=, ?userId=, ?activityTypeId=.
    {"idx_activity_logs_article_id", "activity_logs", "(article_id, id)"},
    {"idx_activity_logs_user_id", "activity_logs", "(user_id, id)"},
    {"idx_activity_logs_activity_type_id", "activity_logs", "(activity_type_id, id)"},

    // ---- users
    // Every staff request: "WHERE keycloak_id = $1 ORDER BY id LIMIT 1".
    {"idx_users_keycloak_id", "users", "(keycloak_id, id)"},
    // GET /users/username/:username and the sign-in flows: "WHERE username = $1".
    {"idx_users_username", "users", "(username, id)"},
    // GET /users?email= and the password flows by e-mail.
    {"idx_users_email", "users", "(email, id)"},
    // GET /users: count and page of the active users; the level statistics join by level.
    {"idx_users_active_id", "users", "(is_active, id)"},
    {"idx_users_user_level_id", "users", "(user_level_id, id)"},
    // GET /users?username=, ?fullname=: "LOWER(username) LIKE '%...%'".
    {"idx_users_username_trgm", "users", "USING gin (lower(username) gin_trgm_ops)"},
    {"idx_users_fullname_trgm", "users", "USING gin (lower(fullname) gin_trgm_ops)"},

    // ---- the catalogue: lists are "WHERE is_active = $1 ... ORDER BY created_at DESC, id DESC".
    {"idx_banners_active_created", "banners", "(is_active, created_at DESC, id DESC)"},
    {"idx_galleries_active_created", "galleries", "(is_active, created_at DESC, id DESC)"},
    {"idx_promotions_active_created", "promotions", "(is_active, created_at DESC, id DESC)"},
    {"idx_sales_agents_active_created", "sales_agents", "(is_active, created_at DESC, id DESC)"},
    {"idx_products_active_created", "products", "(is_active, created_at DESC, id DESC)"},
    {"idx_product_specifications_active_created", "product_specifications",
     "(is_active, created_at DESC, id DESC)"},
    {"idx_gallery_files_active_created", "gallery_files", "(is_active, created_at DESC, id DESC)"},
};

bool TableExists(db::Executor& ex, std::string_view table) {
  return ex.ExecOnce("SELECT to_regclass($1) IS NOT NULL", db::MakeParams(std::string(table))).Get(0, 0) ==
         std::string_view("t");
}

}  // namespace

void MigrateIndexes(db::Database& ex) {
  // Trigram indexes serve LIKE '%...%'; a trusted extension the database's owner may create.
  // Where it cannot be created those filters keep working, unindexed.
  bool trigrams = true;
  try {
    ex.ExecOnce("CREATE EXTENSION IF NOT EXISTS pg_trgm");
  } catch (const std::exception& e) {
    trigrams = false;
    ex.Log().Warn().Err(e.what()).Msg("pg_trgm is not available: the LIKE filters go without their indexes");
  }
  for (const Index& index : kIndexes) {
    if (!trigrams && index.definition.find("gin_trgm_ops") != std::string_view::npos) continue;
    // A table this build does not declare is not created for its index.
    if (!TableExists(ex, index.table)) continue;
    ex.ExecOnce("CREATE INDEX IF NOT EXISTS " + db::Quote(index.name) + " ON " + db::Quote(index.table) + " " +
                std::string(index.definition));
  }
}

std::vector<std::string> IndexNames() {
  std::vector<std::string> out;
  for (const Index& index : kIndexes) out.emplace_back(index.name);
  return out;
}

}  // namespace app
