// Statistics kept as the data is written. Each rollup is a few small tables that row triggers on
// its source table keep exact in the same statement as the write (insert, update, delete,
// truncate), whichever code writes. The statistics routes read them in one or two index lookups
// instead of aggregating the source table.
//
// Days are UTC days (the database's time zone), as the statistics group them.
//
// Every total is spread over 16 rows (slots) that a read sums. A row written by a transaction
// stays locked until it commits, so with one row per total every writer of articles or activity
// would queue behind the one before it; with slots, only writers that share a slot do. The slot
// is the transaction's id modulo 16: one slot for all the writes of a transaction, and
// transactions running at the same time have nearby ids, so they mostly fall in different slots
// (by server process, a few processes in 16 would share one). A slot's row may go below 0 (an
// article counted in one slot and deleted in another): only the sum means anything.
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

// The triggers' statements are planned once per session and the plan kept: their parameters (a
// row's values) never make another plan better, and planning them anew each time (what the
// default does when it judges the one-for-all plan no cheaper) costs more than running them.
constexpr std::string_view kPlanCacheMode = "force_generic_plan";

struct Table {
  std::string_view name;
  std::string_view columns;  // the column and key definitions, as in CREATE TABLE name (columns)
};

struct Rollup {
  std::string_view source;  // the table the triggers sit on
  std::vector<std::string_view> also_locked;  // other tables its triggers or backfill read
  std::vector<Table> tables;  // created anew by every build: a build may change their shape
  std::vector<Function> functions;
  std::vector<std::string_view> triggers;  // CREATE TRIGGER statements; the first one's name is checked
  std::string_view trigger_name;
  std::vector<std::string_view> retired;   // drop what earlier builds made and this one does not use
  std::vector<std::string_view> backfill;  // run on the rollup's new, empty tables
};

// ---- activity logs: distinct visitor addresses, views, rows

// A visitor address is kept by its SHA-256 (an address may be a long forwarded list, longer
// than a key may be), with the number of rows that carry it; the address counts as a visitor
// while that number is above 0.
constexpr Table kActivityTables[] = {
    {"activity_log_visitors", "ip_digest bytea PRIMARY KEY, logs int8 NOT NULL"},
    {"activity_log_totals", "slot int4 PRIMARY KEY, logs int8 NOT NULL DEFAULT 0, "
                            "visitors int8 NOT NULL DEFAULT 0, views int8 NOT NULL DEFAULT 0"},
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
      VALUES (pg_current_xact_id()::text::int8 % 16, d_logs, d_visitors, d_views)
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

// ---- articles: per-day sums of the counters, per author and day, active articles per author and
// per list filter

// article_day_totals: every article (deleted ones too) by the UTC day of created_at, for the
// monthly statistic of the whole site. article_author_day_totals: active articles with an
// author, for the monthly statistic of a level group. article_author_totals: the number of
// active articles of each author, for the per-level statistic. Authors are joined to their
// level when read, so a user moved to another level moves their articles with them. The
// author's rows are written by that author's changes alone, seldom at once: they are not spread
// over slots, so a level's statistic reads one row per author and day.
constexpr Table kArticleTables[] = {
    {"article_day_totals", "day date NOT NULL, slot int2 NOT NULL, articles int8 NOT NULL, views int8 NOT NULL, "
                           "comments int8 NOT NULL, shares int8 NOT NULL, PRIMARY KEY (day, slot)"},
    {"article_author_day_totals",
     "created_by_id int4 NOT NULL, day date NOT NULL, articles int8 NOT NULL, views int8 NOT NULL, "
     "comments int8 NOT NULL, shares int8 NOT NULL, PRIMARY KEY (created_by_id, day)"},
    {"article_author_totals", "created_by_id int4 PRIMARY KEY, articles int8 NOT NULL"},
    // Active articles by one list filter's value and by is_publish (1 true, 0 false, -1 null):
    // filter 0 (value 0) all of them, the count of the list without filters, of the public's
    // (published) list and of ?isPublish=; 1 type_id, 2 status_id, 3 created_by_id, 4 is_banner,
    // 5 is_draft (0 or 1), 6 category_id (through the category links, each link counted as the
    // list's join counts it). NULL values match no filter and are not kept. An author's rows
    // (filter 3) stay in slot 0, as above.
    {"article_filter_totals", "filter int2 NOT NULL, value int4 NOT NULL, published int4 NOT NULL, slot int2 NOT NULL, "
                              "articles int8 NOT NULL, PRIMARY KEY (filter, value, published, slot)"},
};

// An update takes the old row out (weight -1) and puts the new one in (+1) in one statement per
// table, the two netted by key: a view moves nothing but the view sums of its day, and a change
// of flags only the filter rows whose key changed. OLD is NULL on INSERT and NEW on DELETE, which
// gives their side no rows. Only the parts whose columns changed are written.
constexpr std::string_view kArticleRollupBody = R"(
DECLARE
  tx_slot int2 := pg_current_xact_id()::text::int8 % 16;
  old_day date := (OLD.created_at AT TIME ZONE 'UTC')::date;
  new_day date := (NEW.created_at AT TIME ZONE 'UTC')::date;
  old_active bool := COALESCE(OLD.is_active, false);
  new_active bool := COALESCE(NEW.is_active, false);
BEGIN
  IF TG_OP <> 'UPDATE' OR old_day IS DISTINCT FROM new_day OR OLD.created_by_id IS DISTINCT FROM NEW.created_by_id
     OR OLD.is_active IS DISTINCT FROM NEW.is_active OR OLD.view_count IS DISTINCT FROM NEW.view_count
     OR OLD.comment_count IS DISTINCT FROM NEW.comment_count OR OLD.share_count IS DISTINCT FROM NEW.share_count THEN
    INSERT INTO article_day_totals AS t (day, slot, articles, views, comments, shares)
      SELECT day, tx_slot, sum(n), sum(v), sum(c), sum(s)
      FROM (VALUES (old_day, -1, -COALESCE(OLD.view_count, 0)::int8, -COALESCE(OLD.comment_count, 0)::int8,
                    -COALESCE(OLD.share_count, 0)::int8),
                   (new_day, 1, COALESCE(NEW.view_count, 0)::int8, COALESCE(NEW.comment_count, 0)::int8,
                    COALESCE(NEW.share_count, 0)::int8)) AS x (day, n, v, c, s)
      WHERE day IS NOT NULL GROUP BY day HAVING sum(n) <> 0 OR sum(v) <> 0 OR sum(c) <> 0 OR sum(s) <> 0
      ON CONFLICT (day, slot) DO UPDATE SET articles = t.articles + EXCLUDED.articles, views = t.views + EXCLUDED.views,
        comments = t.comments + EXCLUDED.comments, shares = t.shares + EXCLUDED.shares;
    IF old_active AND OLD.created_by_id IS NOT NULL OR new_active AND NEW.created_by_id IS NOT NULL THEN
      INSERT INTO article_author_day_totals AS t (created_by_id, day, articles, views, comments, shares)
        SELECT author, day, sum(n), sum(v), sum(c), sum(s)
        FROM (VALUES (old_active, OLD.created_by_id, old_day, -1, -COALESCE(OLD.view_count, 0)::int8,
                      -COALESCE(OLD.comment_count, 0)::int8, -COALESCE(OLD.share_count, 0)::int8),
                     (new_active, NEW.created_by_id, new_day, 1, COALESCE(NEW.view_count, 0)::int8,
                      COALESCE(NEW.comment_count, 0)::int8, COALESCE(NEW.share_count, 0)::int8))
               AS x (active, author, day, n, v, c, s)
        WHERE active AND author IS NOT NULL AND day IS NOT NULL GROUP BY author, day
        HAVING sum(n) <> 0 OR sum(v) <> 0 OR sum(c) <> 0 OR sum(s) <> 0
        ON CONFLICT (created_by_id, day) DO UPDATE SET articles = t.articles + EXCLUDED.articles,
          views = t.views + EXCLUDED.views, comments = t.comments + EXCLUDED.comments,
          shares = t.shares + EXCLUDED.shares;
      INSERT INTO article_author_totals AS t (created_by_id, articles)
        SELECT author, sum(n) FROM (VALUES (old_active, OLD.created_by_id, -1), (new_active, NEW.created_by_id, 1))
          AS x (active, author, n)
        WHERE active AND author IS NOT NULL GROUP BY author HAVING sum(n) <> 0
        ON CONFLICT (created_by_id) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
    END IF;
  END IF;
  IF (old_active OR new_active) AND (TG_OP <> 'UPDATE' OR OLD.is_active IS DISTINCT FROM NEW.is_active
      OR OLD.is_publish IS DISTINCT FROM NEW.is_publish OR OLD.created_by_id IS DISTINCT FROM NEW.created_by_id
      OR OLD.type_id IS DISTINCT FROM NEW.type_id OR OLD.status_id IS DISTINCT FROM NEW.status_id
      OR OLD.is_banner IS DISTINCT FROM NEW.is_banner OR OLD.is_draft IS DISTINCT FROM NEW.is_draft) THEN
    INSERT INTO article_filter_totals AS t (filter, value, published, slot, articles)
      SELECT f, v, p, CASE WHEN f = 3 THEN 0 ELSE tx_slot END, sum(n)
      FROM (VALUES (old_active, -1, COALESCE(OLD.is_publish::int4, -1), OLD.type_id, OLD.status_id, OLD.created_by_id,
                    OLD.is_banner::int4, OLD.is_draft::int4),
                   (new_active, 1, COALESCE(NEW.is_publish::int4, -1), NEW.type_id, NEW.status_id, NEW.created_by_id,
                    NEW.is_banner::int4, NEW.is_draft::int4)) AS x (active, n, p, type, status, author, banner, draft),
           LATERAL (VALUES (0::int2, 0), (1::int2, type), (2::int2, status), (3::int2, author), (4::int2, banner),
                           (5::int2, draft)) AS filters (f, v)
      WHERE active AND v IS NOT NULL GROUP BY f, v, p HAVING sum(n) <> 0
      ON CONFLICT (filter, value, published, slot) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
    IF TG_OP = 'UPDATE' AND (OLD.is_active IS DISTINCT FROM NEW.is_active OR OLD.is_publish IS DISTINCT FROM NEW.is_publish)
       OR TG_OP = 'DELETE' THEN
      -- The article's category links, as the list's join counts them (a new article has none yet).
      INSERT INTO article_filter_totals AS t (filter, value, published, slot, articles)
        SELECT 6, l.category_id, x.p, tx_slot, sum(x.n)
        FROM article_category_details l,
             (VALUES (old_active, -1, COALESCE(OLD.is_publish::int4, -1)),
                     (new_active, 1, COALESCE(NEW.is_publish::int4, -1))) AS x (active, n, p)
        WHERE l.article_id = COALESCE(NEW.id, OLD.id) AND l.category_id IS NOT NULL AND x.active
        GROUP BY l.category_id, x.p HAVING sum(x.n) <> 0
        ON CONFLICT (filter, value, published, slot) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
    END IF;
  END IF;
  RETURN NULL;
END
)";

// A category link counts while its article is active. The article's row is read FOR SHARE, so a
// concurrent change of the article's flags waits for this link (or this link for it) and each
// side sees the other's outcome.
constexpr std::string_view kArticleLinkRollupBody = R"(
BEGIN
  INSERT INTO article_filter_totals AS t (filter, value, published, slot, articles)
    SELECT 6, category, p, pg_current_xact_id()::text::int8 % 16, sum(n)
    FROM (SELECT x.category, COALESCE(a.is_publish::int4, -1) AS p, x.n
          FROM (VALUES (OLD.article_id, OLD.category_id, -1), (NEW.article_id, NEW.category_id, 1))
                 AS x (article, category, n)
          JOIN articles a ON a.id = x.article
          WHERE x.category IS NOT NULL AND a.is_active
          FOR SHARE OF a) AS links
    GROUP BY category, p HAVING sum(n) <> 0
    ON CONFLICT (filter, value, published, slot) DO UPDATE SET articles = t.articles + EXCLUDED.articles;
  RETURN NULL;
END
)";

constexpr std::string_view kArticleLinkTruncateBody = R"(
BEGIN
  DELETE FROM article_filter_totals WHERE filter = 6;
  RETURN NULL;
END
)";

constexpr std::string_view kArticleTruncateBody = R"(
BEGIN
  DELETE FROM article_day_totals;
  DELETE FROM article_author_day_totals;
  DELETE FROM article_author_totals;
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
              {"INSERT INTO activity_log_visitors (ip_digest, logs) SELECT sha256(convert_to(visitor_ip, 'UTF8')), "
               "count(*) FROM activity_logs WHERE visitor_ip IS NOT NULL GROUP BY 1",
               "INSERT INTO activity_log_totals (slot, logs, visitors, views) SELECT 0, count(*), "
               "(SELECT count(*) FROM activity_log_visitors), count(*) FILTER (WHERE activity_type_id = 2) "
               "FROM activity_logs"},
      },
      Rollup{
          .source = "articles",
          .also_locked = {"article_category_details"},
          .tables = {std::begin(kArticleTables), std::end(kArticleTables)},
          .functions = {{"article_links_rollup", "article_links_rollup()", "trigger", kArticleLinkRollupBody},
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
          .retired = {"DROP FUNCTION IF EXISTS article_rollup_apply(date, int4, bool, int8, int8, int8, int8)",
                      "DROP FUNCTION IF EXISTS article_publish_apply(bool, bool, int8)",
                      "DROP FUNCTION IF EXISTS article_filter_apply(int4, int4, int4, int4, bool, bool, bool, int8)",
                      "DROP FUNCTION IF EXISTS article_link_apply(int4, int4, int8)",
                      "DROP TABLE IF EXISTS article_publish_totals"},
          .backfill =
              {"INSERT INTO article_day_totals (day, slot, articles, views, comments, shares) "
               "SELECT (created_at AT TIME ZONE 'UTC')::date, 0, count(*), COALESCE(sum(view_count), 0), "
               "COALESCE(sum(comment_count), 0), COALESCE(sum(share_count), 0) FROM articles "
               "WHERE created_at IS NOT NULL GROUP BY 1",
               "INSERT INTO article_author_day_totals (created_by_id, day, articles, views, comments, shares) "
               "SELECT created_by_id, (created_at AT TIME ZONE 'UTC')::date, count(*), COALESCE(sum(view_count), 0), "
               "COALESCE(sum(comment_count), 0), COALESCE(sum(share_count), 0) FROM articles "
               "WHERE is_active = true AND created_by_id IS NOT NULL AND created_at IS NOT NULL GROUP BY 1, 2",
               "INSERT INTO article_author_totals (created_by_id, articles) SELECT created_by_id, count(*) "
               "FROM articles WHERE is_active = true AND created_by_id IS NOT NULL GROUP BY 1",
               "INSERT INTO article_filter_totals (filter, value, published, slot, articles) "
               "SELECT f, v, COALESCE(is_publish::int4, -1), 0, count(*) FROM articles, LATERAL (VALUES "
               "(0::int2, 0), (1::int2, type_id), (2::int2, status_id), (3::int2, created_by_id), (4::int2, is_banner::int4), "
               "(5::int2, is_draft::int4)) AS filters (f, v) WHERE is_active = true AND v IS NOT NULL GROUP BY 1, 2, 3",
               "INSERT INTO article_filter_totals (filter, value, published, slot, articles) "
               "SELECT 6, acd.category_id, COALESCE(a.is_publish::int4, -1), 0, count(*) FROM article_category_details acd "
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
        "SELECT prosrc, array_to_string(proconfig, ',') FROM pg_proc "
        "WHERE proname = $1 AND pronamespace = current_schema()::regnamespace",
        db::MakeParams(std::string(f.name)));
    if (got.Rows() != 1 || got.Get(0, 0) != f.body ||
        !got.Get(0, 1) || got.Get(0, 1) != "plan_cache_mode=" + std::string(kPlanCacheMode))
      return false;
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
    for (std::string_view statement : r.retired) ex.ExecOnce(statement);
    for (const Table& table : r.tables) {
      ex.ExecOnce("DROP TABLE IF EXISTS " + db::Quote(table.name));
      ex.ExecOnce("CREATE TABLE " + db::Quote(table.name) + " (" + std::string(table.columns) + ")");
    }
    for (const Function& f : r.functions) {
      ex.ExecOnce("CREATE OR REPLACE FUNCTION " + std::string(f.signature) + " RETURNS " + std::string(f.returns) +
                  " LANGUAGE plpgsql SET plan_cache_mode = " + std::string(kPlanCacheMode) + " AS $rollup$" +
                  std::string(f.body) + "$rollup$");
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
