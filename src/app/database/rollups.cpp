// Statistics kept as the data is written. Each rollup is a few small tables that row triggers on
// its source table keep exact in the same statement as the write (insert, update, delete,
// truncate), whichever code writes. The statistics routes read them in one or two index lookups
// instead of aggregating the source table.
//
// Days are UTC days (the database's time zone), as the statistics group them.
#include <string>
#include <vector>

#include "app/database/indexes.h"

namespace app {

namespace {

struct Function {
  std::string_view name;       // without arguments
  std::string_view signature;  // name(argument types)
  std::string_view returns;
  std::string_view body;       // PL/pgSQL, stored as written (compared on later runs)
};

struct Rollup {
  std::string_view source;  // the table the triggers sit on
  std::vector<std::string_view> also_locked;  // other tables its triggers or backfill read
  std::vector<std::string_view> tables;
  std::vector<Function> functions;
  std::vector<std::string_view> triggers;  // CREATE TRIGGER statements; the first one's name is checked
  std::string_view trigger_name;
  std::vector<std::string_view> backfill;  // run after the rollup's tables were emptied
};

// ---- activity logs: distinct visitor addresses, views, rows

// A visitor address is kept by its SHA-256 (an address may be a long forwarded list, longer
// than a key may be), with the number of rows that carry it; the address counts as a visitor
// while that number is above 0. The totals are spread over 8 rows (by server process) so that
// concurrent writers do not queue on one row; a read sums them.
constexpr std::string_view kActivityTables[] = {
    "CREATE TABLE IF NOT EXISTS activity_log_visitors (ip_digest bytea PRIMARY KEY, logs int8 NOT NULL)",
    "CREATE TABLE IF NOT EXISTS activity_log_totals (slot int4 PRIMARY KEY, logs int8 NOT NULL DEFAULT 0, "
    "visitors int8 NOT NULL DEFAULT 0, views int8 NOT NULL DEFAULT 0)",
};

constexpr std::string_view kActivityRollupBody = R"(
DECLARE
  d_logs int8 := 0;
  d_visitors int8 := 0;
  d_views int8 := 0;
  n int8;
BEGIN
  IF TG_OP <> 'INSERT' THEN
    d_logs := d_logs - 1;
    IF OLD.activity_type_id = 2 THEN d_views := d_views - 1; END IF;
    IF OLD.visitor_ip IS NOT NULL AND (TG_OP = 'DELETE' OR NEW.visitor_ip IS DISTINCT FROM OLD.visitor_ip) THEN
      UPDATE activity_log_visitors SET logs = logs - 1
        WHERE ip_digest = sha256(convert_to(OLD.visitor_ip, 'UTF8')) RETURNING logs INTO n;
      IF n = 0 THEN
        DELETE FROM activity_log_visitors WHERE ip_digest = sha256(convert_to(OLD.visitor_ip, 'UTF8'));
        d_visitors := d_visitors - 1;
      END IF;
    END IF;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    d_logs := d_logs + 1;
    IF NEW.activity_type_id = 2 THEN d_views := d_views + 1; END IF;
    IF NEW.visitor_ip IS NOT NULL AND (TG_OP = 'INSERT' OR NEW.visitor_ip IS DISTINCT FROM OLD.visitor_ip) THEN
      INSERT INTO activity_log_visitors AS v (ip_digest, logs)
        VALUES (sha256(convert_to(NEW.visitor_ip, 'UTF8')), 1)
        ON CONFLICT (ip_digest) DO UPDATE SET logs = v.logs + 1 RETURNING v.logs INTO n;
      IF n = 1 THEN d_visitors := d_visitors + 1; END IF;
    END IF;
  END IF;
  IF d_logs <> 0 OR d_visitors <> 0 OR d_views <> 0 THEN
    INSERT INTO activity_log_totals AS t (slot, logs, visitors, views)
      VALUES (pg_backend_pid() % 8, d_logs, d_visitors, d_views)
      ON CONFLICT (slot) DO UPDATE
        SET logs = t.logs + EXCLUDED.logs, visitors = t.visitors + EXCLUDED.visitors, views = t.views + EXCLUDED.views;
  END IF;
  RETURN NULL;
END
)";

constexpr std::string_view kActivityTruncateBody = R"(
BEGIN
  DELETE FROM activity_log_visitors;
  DELETE FROM activity_log_totals;
  RETURN NULL;
END
)";

// ---- articles: per-day sums of the counters, per author and day, active articles per author

// article_day_totals: every article (deleted ones too) by the UTC day of created_at, for the
// monthly statistic of the whole site. article_author_day_totals: active articles with an
// author, for the monthly statistic of a level group. article_author_totals: the number of
// active articles of each author, for the per-level statistic. Authors are joined to their
// level when read, so a user moved to another level moves their articles with them.
constexpr std::string_view kArticleTables[] = {
    "CREATE TABLE IF NOT EXISTS article_day_totals (day date PRIMARY KEY, articles int8 NOT NULL, "
    "views int8 NOT NULL, comments int8 NOT NULL, shares int8 NOT NULL)",
    "CREATE TABLE IF NOT EXISTS article_author_day_totals (created_by_id int4 NOT NULL, day date NOT NULL, "
    "articles int8 NOT NULL, views int8 NOT NULL, comments int8 NOT NULL, shares int8 NOT NULL, "
    "PRIMARY KEY (created_by_id, day))",
    "CREATE TABLE IF NOT EXISTS article_author_totals (created_by_id int4 PRIMARY KEY, articles int8 NOT NULL)",
    // Active articles by is_publish (1 true, 0 false, -1 null): the count of the article list
    // without filters, of the public's (published) list and of ?isPublish=.
    "CREATE TABLE IF NOT EXISTS article_publish_totals (published int4 PRIMARY KEY, articles int8 NOT NULL)",
    // Active articles by one list filter's value and by is_publish as above: filter 1 type_id,
    // 2 status_id, 3 created_by_id, 4 is_banner, 5 is_draft (0 or 1), 6 category_id (through
    // the category links, each link counted as the list's join counts it). NULL values match
    // no filter and are not kept.
    "CREATE TABLE IF NOT EXISTS article_filter_totals (filter int2 NOT NULL, value int4 NOT NULL, "
    "published int4 NOT NULL, articles int8 NOT NULL, PRIMARY KEY (filter, value, published))",
};

constexpr std::string_view kArticleFilterApplyBody = R"(
BEGIN
  INSERT INTO article_filter_totals AS t (filter, value, published, articles)
    SELECT f, v, COALESCE(p_publish::int4, -1), p_n
    FROM (VALUES (1::int2, p_type), (2::int2, p_status), (3::int2, p_author), (4::int2, p_banner::int4),
                 (5::int2, p_draft::int4)) AS filters (f, v)
    WHERE v IS NOT NULL
    ON CONFLICT (filter, value, published) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
  -- The article's category links, as the list's join counts them.
  INSERT INTO article_filter_totals AS t (filter, value, published, articles)
    SELECT 6, category_id, COALESCE(p_publish::int4, -1), p_n * count(*)
    FROM article_category_details WHERE article_id = p_article AND category_id IS NOT NULL GROUP BY category_id
    ON CONFLICT (filter, value, published) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
END
)";

// A category link counts while its article is active. The article's row is read FOR SHARE, so a
// concurrent change of the article's flags waits for this link (or this link for it) and each
// side sees the other's outcome.
constexpr std::string_view kArticleLinkApplyBody = R"(
DECLARE
  a record;
BEGIN
  IF p_category IS NULL THEN RETURN; END IF;
  SELECT is_active, is_publish INTO a FROM articles WHERE id = p_article FOR SHARE;
  IF FOUND AND a.is_active THEN
    INSERT INTO article_filter_totals AS t (filter, value, published, articles)
      VALUES (6, p_category, COALESCE(a.is_publish::int4, -1), p_n)
      ON CONFLICT (filter, value, published) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
  END IF;
END
)";

constexpr std::string_view kArticleLinkRollupBody = R"(
BEGIN
  IF TG_OP <> 'INSERT' THEN PERFORM article_link_apply(OLD.article_id, OLD.category_id, -1); END IF;
  IF TG_OP <> 'DELETE' THEN PERFORM article_link_apply(NEW.article_id, NEW.category_id, 1); END IF;
  RETURN NULL;
END
)";

constexpr std::string_view kArticleLinkTruncateBody = R"(
BEGIN
  DELETE FROM article_filter_totals WHERE filter = 6;
  RETURN NULL;
END
)";

constexpr std::string_view kArticlePublishApplyBody = R"(
BEGIN
  IF p_active THEN
    INSERT INTO article_publish_totals AS t (published, articles) VALUES (COALESCE(p_publish::int4, -1), p_n)
      ON CONFLICT (published) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
  END IF;
END
)";

constexpr std::string_view kArticleApplyBody = R"(
BEGIN
  IF p_day IS NOT NULL THEN
    INSERT INTO article_day_totals AS t (day, articles, views, comments, shares)
      VALUES (p_day, p_n, p_views, p_comments, p_shares)
      ON CONFLICT (day) DO UPDATE SET articles = t.articles + EXCLUDED.articles, views = t.views + EXCLUDED.views,
        comments = t.comments + EXCLUDED.comments, shares = t.shares + EXCLUDED.shares;
    IF p_active AND p_author IS NOT NULL THEN
      INSERT INTO article_author_day_totals AS t (created_by_id, day, articles, views, comments, shares)
        VALUES (p_author, p_day, p_n, p_views, p_comments, p_shares)
        ON CONFLICT (created_by_id, day) DO UPDATE SET articles = t.articles + EXCLUDED.articles,
          views = t.views + EXCLUDED.views, comments = t.comments + EXCLUDED.comments,
          shares = t.shares + EXCLUDED.shares;
    END IF;
  END IF;
  IF p_active AND p_author IS NOT NULL AND p_n <> 0 THEN
    INSERT INTO article_author_totals AS t (created_by_id, articles) VALUES (p_author, p_n)
      ON CONFLICT (created_by_id) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
  END IF;
END
)";

// Each part of the rollup is applied again (the old row taken out, the new one put in) only when
// what it reads changed: a publish or status change leaves the day and author rows alone, and a
// view, share or comment touches nothing but the counter sums.
constexpr std::string_view kArticleRollupBody = R"(
DECLARE
  old_day date;
  new_day date;
  day_part bool := true;      -- article_rollup_apply: day, author, active, counters
  publish_part bool := true;  -- article_publish_apply: active, published
  filter_part bool := true;   -- article_filter_apply: active, published and the list filters
BEGIN
  IF TG_OP <> 'INSERT' THEN old_day := (OLD.created_at AT TIME ZONE 'UTC')::date; END IF;
  IF TG_OP <> 'DELETE' THEN new_day := (NEW.created_at AT TIME ZONE 'UTC')::date; END IF;
  IF TG_OP = 'UPDATE' THEN
    day_part := old_day IS DISTINCT FROM new_day OR OLD.created_by_id IS DISTINCT FROM NEW.created_by_id
                OR OLD.is_active IS DISTINCT FROM NEW.is_active;
    publish_part := OLD.is_active IS DISTINCT FROM NEW.is_active OR OLD.is_publish IS DISTINCT FROM NEW.is_publish;
    filter_part := publish_part OR OLD.created_by_id IS DISTINCT FROM NEW.created_by_id
                   OR OLD.type_id IS DISTINCT FROM NEW.type_id OR OLD.status_id IS DISTINCT FROM NEW.status_id
                   OR OLD.is_banner IS DISTINCT FROM NEW.is_banner OR OLD.is_draft IS DISTINCT FROM NEW.is_draft;
    IF NOT day_part AND (OLD.view_count IS DISTINCT FROM NEW.view_count
                         OR OLD.comment_count IS DISTINCT FROM NEW.comment_count
                         OR OLD.share_count IS DISTINCT FROM NEW.share_count) THEN
      -- Only the counters moved on the day and author rows: one change per row.
      PERFORM article_rollup_apply(new_day, NEW.created_by_id, NEW.is_active, 0,
        COALESCE(NEW.view_count, 0)::int8 - COALESCE(OLD.view_count, 0),
        COALESCE(NEW.comment_count, 0)::int8 - COALESCE(OLD.comment_count, 0),
        COALESCE(NEW.share_count, 0)::int8 - COALESCE(OLD.share_count, 0));
    END IF;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    IF day_part THEN
      PERFORM article_rollup_apply(old_day, OLD.created_by_id, OLD.is_active, -1, -COALESCE(OLD.view_count, 0)::int8,
        -COALESCE(OLD.comment_count, 0)::int8, -COALESCE(OLD.share_count, 0)::int8);
    END IF;
    IF publish_part THEN PERFORM article_publish_apply(OLD.is_active, OLD.is_publish, -1); END IF;
    IF filter_part AND OLD.is_active THEN
      PERFORM article_filter_apply(OLD.id, OLD.type_id, OLD.status_id, OLD.created_by_id, OLD.is_banner,
        OLD.is_draft, OLD.is_publish, -1);
    END IF;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    IF day_part THEN
      PERFORM article_rollup_apply(new_day, NEW.created_by_id, NEW.is_active, 1, COALESCE(NEW.view_count, 0)::int8,
        COALESCE(NEW.comment_count, 0)::int8, COALESCE(NEW.share_count, 0)::int8);
    END IF;
    IF publish_part THEN PERFORM article_publish_apply(NEW.is_active, NEW.is_publish, 1); END IF;
    IF filter_part AND NEW.is_active THEN
      PERFORM article_filter_apply(NEW.id, NEW.type_id, NEW.status_id, NEW.created_by_id, NEW.is_banner,
        NEW.is_draft, NEW.is_publish, 1);
    END IF;
  END IF;
  RETURN NULL;
END
)";

constexpr std::string_view kArticleTruncateBody = R"(
BEGIN
  DELETE FROM article_day_totals;
  DELETE FROM article_author_day_totals;
  DELETE FROM article_author_totals;
  DELETE FROM article_publish_totals;
  DELETE FROM article_filter_totals;
  RETURN NULL;
END
)";

std::vector<Rollup> Rollups() {
  return {
      Rollup{
          .source = "activity_logs",
          .tables = {std::begin(kActivityTables), std::end(kActivityTables)},
          .functions = {{"activity_logs_rollup", "activity_logs_rollup()", "trigger", kActivityRollupBody},
                        {"activity_logs_rollup_truncate", "activity_logs_rollup_truncate()", "trigger",
                         kActivityTruncateBody}},
          .triggers = {"CREATE TRIGGER activity_logs_rollup AFTER INSERT OR DELETE OR UPDATE OF activity_type_id, "
                       "visitor_ip ON activity_logs FOR EACH ROW EXECUTE FUNCTION activity_logs_rollup()",
                       "CREATE TRIGGER activity_logs_rollup_truncate AFTER TRUNCATE ON activity_logs "
                       "FOR EACH STATEMENT EXECUTE FUNCTION activity_logs_rollup_truncate()"},
          .trigger_name = "activity_logs_rollup",
          .backfill =
              {"DELETE FROM activity_log_visitors", "DELETE FROM activity_log_totals",
               "INSERT INTO activity_log_visitors (ip_digest, logs) SELECT sha256(convert_to(visitor_ip, 'UTF8')), "
               "count(*) FROM activity_logs WHERE visitor_ip IS NOT NULL GROUP BY 1",
               "INSERT INTO activity_log_totals (slot, logs, visitors, views) SELECT 0, count(*), "
               "(SELECT count(*) FROM activity_log_visitors), count(*) FILTER (WHERE activity_type_id = 2) "
               "FROM activity_logs"},
      },
      Rollup{
          .source = "articles",
          .also_locked = {"article_category_details"},
          .tables = {std::begin(kArticleTables), std::end(kArticleTables)},
          .functions = {{"article_rollup_apply",
                         "article_rollup_apply(p_day date, p_author int4, p_active bool, p_n int8, p_views int8, "
                         "p_comments int8, p_shares int8)",
                         "void", kArticleApplyBody},
                        {"article_publish_apply", "article_publish_apply(p_active bool, p_publish bool, p_n int8)",
                         "void", kArticlePublishApplyBody},
                        {"article_filter_apply",
                         "article_filter_apply(p_article int4, p_type int4, p_status int4, p_author int4, "
                         "p_banner bool, p_draft bool, p_publish bool, p_n int8)",
                         "void", kArticleFilterApplyBody},
                        {"article_link_apply", "article_link_apply(p_article int4, p_category int4, p_n int8)",
                         "void", kArticleLinkApplyBody},
                        {"article_links_rollup", "article_links_rollup()", "trigger", kArticleLinkRollupBody},
                        {"article_links_rollup_truncate", "article_links_rollup_truncate()", "trigger",
                         kArticleLinkTruncateBody},
                        {"articles_rollup", "articles_rollup()", "trigger", kArticleRollupBody},
                        {"articles_rollup_truncate", "articles_rollup_truncate()", "trigger", kArticleTruncateBody}},
          .triggers = {"CREATE TRIGGER articles_rollup AFTER INSERT OR DELETE OR UPDATE OF created_at, created_by_id, "
                       "is_active, is_publish, type_id, status_id, is_banner, is_draft, view_count, comment_count, "
                       "share_count ON articles FOR EACH ROW EXECUTE FUNCTION articles_rollup()",
                       "CREATE TRIGGER article_links_rollup AFTER INSERT OR DELETE OR UPDATE OF article_id, category_id "
                       "ON article_category_details FOR EACH ROW EXECUTE FUNCTION article_links_rollup()",
                       "CREATE TRIGGER article_links_rollup_truncate AFTER TRUNCATE ON article_category_details "
                       "FOR EACH STATEMENT EXECUTE FUNCTION article_links_rollup_truncate()",
                       "CREATE TRIGGER articles_rollup_truncate AFTER TRUNCATE ON articles "
                       "FOR EACH STATEMENT EXECUTE FUNCTION articles_rollup_truncate()"},
          .trigger_name = "articles_rollup",
          .backfill =
              {"DELETE FROM article_day_totals", "DELETE FROM article_author_day_totals",
               "DELETE FROM article_author_totals", "DELETE FROM article_publish_totals",
               "DELETE FROM article_filter_totals",
               "INSERT INTO article_day_totals (day, articles, views, comments, shares) "
               "SELECT (created_at AT TIME ZONE 'UTC')::date, count(*), COALESCE(sum(view_count), 0), "
               "COALESCE(sum(comment_count), 0), COALESCE(sum(share_count), 0) FROM articles "
               "WHERE created_at IS NOT NULL GROUP BY 1",
               "INSERT INTO article_author_day_totals (created_by_id, day, articles, views, comments, shares) "
               "SELECT created_by_id, (created_at AT TIME ZONE 'UTC')::date, count(*), COALESCE(sum(view_count), 0), "
               "COALESCE(sum(comment_count), 0), COALESCE(sum(share_count), 0) FROM articles "
               "WHERE is_active = true AND created_by_id IS NOT NULL AND created_at IS NOT NULL GROUP BY 1, 2",
               "INSERT INTO article_author_totals (created_by_id, articles) SELECT created_by_id, count(*) "
               "FROM articles WHERE is_active = true AND created_by_id IS NOT NULL GROUP BY 1",
               "INSERT INTO article_publish_totals (published, articles) SELECT COALESCE(is_publish::int4, -1), "
               "count(*) FROM articles WHERE is_active = true GROUP BY 1",
               "INSERT INTO article_filter_totals (filter, value, published, articles) "
               "SELECT f, v, COALESCE(is_publish::int4, -1), count(*) FROM articles, LATERAL (VALUES "
               "(1::int2, type_id), (2::int2, status_id), (3::int2, created_by_id), (4::int2, is_banner::int4), "
               "(5::int2, is_draft::int4)) AS filters (f, v) WHERE is_active = true AND v IS NOT NULL GROUP BY 1, 2, 3",
               "INSERT INTO article_filter_totals (filter, value, published, articles) "
               "SELECT 6, acd.category_id, COALESCE(a.is_publish::int4, -1), count(*) FROM article_category_details acd "
               "JOIN articles a ON a.id = acd.article_id WHERE a.is_active = true AND acd.category_id IS NOT NULL "
               "GROUP BY 2, 3"},
      },
  };
}

bool Exists(db::Executor& ex, std::string_view sql, const std::string& name) {
  return ex.ExecOnce(sql, db::MakeParams(name)).Rows() > 0;
}

// Whether the rollup is in place as this build writes it: its tables, its functions with these
// bodies, and its trigger.
bool Current(db::Executor& ex, const Rollup& r) {
  if (!Exists(ex, "SELECT 1 FROM pg_trigger WHERE tgname = $1 AND NOT tgisinternal", std::string(r.trigger_name)))
    return false;
  for (const Function& f : r.functions) {
    const db::Result got = ex.ExecOnce(
        "SELECT prosrc FROM pg_proc WHERE proname = $1 AND pronamespace = current_schema()::regnamespace",
        db::MakeParams(std::string(f.name)));
    if (got.Rows() != 1 || got.Get(0, 0) != f.body) return false;
  }
  return true;
}

void Build(db::Database& db, const Rollup& r) {
  db.Transaction([&](db::Executor& ex) {
    // Writers of the source table wait until the rollup is filled and its trigger is on, so no
    // row is missed or counted twice; readers go on.
    ex.ExecOnce("LOCK TABLE " + db::Quote(r.source) + " IN SHARE ROW EXCLUSIVE MODE");
    for (std::string_view table : r.also_locked)
      ex.ExecOnce("LOCK TABLE " + db::Quote(table) + " IN SHARE ROW EXCLUSIVE MODE");
    if (Current(ex, r)) return;  // another process built it meanwhile
    for (std::string_view table : r.tables) ex.ExecOnce(table);
    for (const Function& f : r.functions) {
      ex.ExecOnce("CREATE OR REPLACE FUNCTION " + std::string(f.signature) + " RETURNS " + std::string(f.returns) +
                  " LANGUAGE plpgsql AS $rollup$" + std::string(f.body) + "$rollup$");
    }
    for (std::string_view trigger : r.triggers) {
      // "CREATE TRIGGER <name> ... ON <table> ...": replaced, so a trigger of an earlier build goes
      // with it.
      const std::string name(trigger.substr(15, trigger.find(' ', 15) - 15));
      const size_t on = trigger.find(" ON ") + 4;
      const std::string table(trigger.substr(on, trigger.find(' ', on) - on));
      ex.ExecOnce("DROP TRIGGER IF EXISTS " + db::Quote(name) + " ON " + db::Quote(table));
      ex.ExecOnce(trigger);
    }
    for (std::string_view statement : r.backfill) ex.ExecOnce(statement);
  });
}

}  // namespace

void MigrateRollups(db::Database& db) {
  for (const Rollup& r : Rollups()) {
    if (Current(db, r)) continue;
    Build(db, r);
  }
}

}  // namespace app
