// The articles' full-text search: a generated tsvector column over the title, tags, description
// and the text of the HTML content, weighted in that order (A to D) and indexed with GIN, read by
// GET /articles?q= (ArticlesRepository::GetAll).
//
// Words are kept as written ('simple': no stemming, no stop words, the texts are in several
// languages) and without their accents, so "electrique" finds "éléctrique" and the reverse.
// unaccent() cannot be called by a generated column: it is not IMMUTABLE, since its dictionary
// could change. immutable_unaccent(text) declares that it is; it names the extension's function
// and dictionary with their schema, so it reads the same whatever search_path runs it.
//
// Searches over many articles cost much to rank, so a process keeps their ranked ids
// (ArticlesRepository::GetAll) stamped with the search generation, which the triggers below raise
// in every statement that may change a search's result: articles added, removed or changed in a
// column the searches match, filter or order on (never the counters visitors raise), and category
// links. The generation is the sum of article_search_generation's values, spread over 16 slots as
// the rollups' totals are (app/database/rollups.cpp), so concurrent writers of articles seldom
// queue on one row. A raise sets its slot to the next number of a sequence, drawn once the slot's
// row is locked: each slot only grows, so the sum grows with every committed change and never
// comes back to a value a kept list was stamped with.
#include <string>
#include <vector>

#include "app/database/indexes.h"

namespace app {

namespace {

// The fields' vectors end to end, each field's words weighted (title A, tags B, description C,
// content D), with a position left empty between two fields so that a phrase never runs from one
// into the next: a lexeme no text gives (a space) stands there and is deleted. The HTML content's
// text: tags and character references become spaces.
constexpr std::string_view kSearchVector =
    "ts_delete("
    "setweight(to_tsvector('simple', immutable_unaccent(coalesce(title, ''))), 'A') || ''' '':1'::tsvector || "
    "setweight(to_tsvector('simple', immutable_unaccent(coalesce(tags, ''))), 'B') || ''' '':1'::tsvector || "
    "setweight(to_tsvector('simple', immutable_unaccent(coalesce(description, ''))), 'C') || ''' '':1'::tsvector || "
    "setweight(to_tsvector('simple', immutable_unaccent(regexp_replace(coalesce(html_description, ''), "
    "'<[^>]*>|&[#a-zA-Z0-9]+;', ' ', 'g'))), 'D'), ' ')";

// The columns of articles a search's result depends on: the texts search_vector is made of, the
// filters of GET /articles and the order of a ranked search. A filter on another column needs its
// column here.
constexpr std::string_view kSearchedColumns =
    "id, title, tags, description, html_description, is_active, is_publish, is_banner, is_draft, type_id, "
    "status_id, created_by_id, created_at";

// Raises the generation in the transaction's slot.
constexpr std::string_view kRaise =
    "INSERT INTO article_search_generation (slot, value) "
    "VALUES (pg_current_xact_id()::text::int8 % 16, nextval('article_search_generation_seq')) "
    "ON CONFLICT (slot) DO UPDATE SET value = nextval('article_search_generation_seq')";

std::string GenerationBody() { return "BEGIN " + std::string(kRaise) + "; RETURN NULL; END"; }

// The triggers that raise the generation, by name (in name order); each is commented with its own
// statement, so a build that changes one replaces it.
struct Trigger {
  std::string_view name;
  std::string_view table;
  std::string statement;
};
std::vector<Trigger> GenerationTriggers() {
  const auto on = [](std::string_view when, std::string_view table) {
    return "AFTER " + std::string(when) + " ON " + std::string(table) +
           " FOR EACH STATEMENT EXECUTE FUNCTION article_search_changed()";
  };
  return {
      {"article_search_articles", "articles", on("INSERT OR DELETE OR TRUNCATE", "articles")},
      {"article_search_articles_updated", "articles", on("UPDATE OF " + std::string(kSearchedColumns), "articles")},
      {"article_search_links", "article_category_details",
       on("INSERT OR UPDATE OR DELETE OR TRUNCATE", "article_category_details")},
  };
}

std::string TriggerComments() {
  std::string all;
  for (const Trigger& t : GenerationTriggers()) all += (all.empty() ? "" : "\n") + t.statement;
  return all;
}

// `text` as an SQL string literal (for the texts of this file, never a client's).
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The wrapper's body, calling the extension installed in `schema` (a quoted identifier as
// regnamespace gives it).
std::string UnaccentBody(const std::string& schema) {
  return "SELECT " + schema + ".unaccent(" + Literal(schema + ".unaccent") + "::regdictionary, $1)";
}

// Whether the extension, the wrapper with this build's body, the column with this build's
// expression and its index, and the search generation with its function and triggers are all in
// place.
bool Current(db::Executor& ex) {
  const db::Result r = ex.ExecOnce(
      "SELECT e.extnamespace::regnamespace::text, "
      "(SELECT prosrc FROM pg_proc WHERE proname = 'immutable_unaccent' "
      "   AND pronamespace = current_schema()::regnamespace), "
      "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('articles') "
      "   AND attname = 'search_vector' AND NOT attisdropped), "
      "to_regclass('idx_articles_search') IS NOT NULL, "
      "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('article_search_generation') "
      "   AND attname = 'slot' AND NOT attisdropped), "
      "(SELECT prosrc FROM pg_proc WHERE proname = 'article_search_changed' "
      "   AND pronamespace = current_schema()::regnamespace), "
      "(SELECT string_agg(obj_description(oid, 'pg_trigger'), E'\\n' ORDER BY tgname) FROM pg_trigger "
      "   WHERE tgname LIKE 'article\\_search\\_%' AND tgrelid IN (to_regclass('articles'), "
      "   to_regclass('article_category_details'))), "
      "(SELECT col_description(attrelid, attnum) FROM pg_attribute WHERE attrelid = to_regclass('articles') "
      "   AND attname = 'search_vector' AND NOT attisdropped) "
      "FROM pg_extension e WHERE e.extname = 'unaccent'");
  return r.Rows() == 1 && r.Get(0, 1) && r.Get(0, 1) == UnaccentBody(r.Get(0, 0)) &&
         r.Get(0, 2) == std::string_view("t") && r.Get(0, 3) == std::string_view("t") &&
         r.Get(0, 4) == std::string_view("t") && r.Get(0, 5) && r.Get(0, 5) == GenerationBody() && r.Get(0, 6) &&
         r.Get(0, 6) == TriggerComments() && r.Get(0, 7) && r.Get(0, 7) == kSearchVector;
}

}  // namespace

void MigrateSearch(db::Database& db) {
  if (Current(db)) return;
  try {
    db.Transaction([](db::Executor& ex) {
      // Other processes starting at the same time wait here, then find it done.
      ex.ExecOnce("LOCK TABLE articles IN SHARE ROW EXCLUSIVE MODE");
      if (Current(ex)) return;
      // A trusted extension, which the database's owner may create; one a superuser created
      // beforehand is used as it is.
      ex.ExecOnce("CREATE EXTENSION IF NOT EXISTS unaccent");
      const std::string schema =
          ex.ExecOnce("SELECT extnamespace::regnamespace::text FROM pg_extension WHERE extname = 'unaccent'")
              .Get(0, 0);
      ex.ExecOnce("CREATE OR REPLACE FUNCTION immutable_unaccent(text) RETURNS text "
                  "LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $body$" + UnaccentBody(schema) + "$body$");
      // The column is commented with its expression: one made with another expression (or before
      // the comments) is made anew.
      const db::Result made = ex.ExecOnce(
          "SELECT col_description(attrelid, attnum) FROM pg_attribute WHERE attrelid = 'articles'::regclass "
          "AND attname = 'search_vector' AND NOT attisdropped");
      if (made.Rows() == 1 && (!made.Get(0, 0) || made.Get(0, 0) != kSearchVector))
        ex.ExecOnce("ALTER TABLE articles DROP COLUMN search_vector");  // and its index
      // Stored rows get their vector as the column is added (the table is rewritten once).
      ex.ExecOnce("ALTER TABLE articles ADD COLUMN IF NOT EXISTS search_vector tsvector GENERATED ALWAYS AS (" +
                  std::string(kSearchVector) + ") STORED");
      ex.ExecOnce("COMMENT ON COLUMN articles.search_vector IS " + Literal(kSearchVector));
      ex.ExecOnce("CREATE INDEX IF NOT EXISTS idx_articles_search ON articles USING gin (search_vector)");
      // Kept searches stay valid until the generation moves.
      ex.ExecOnce("LOCK TABLE article_category_details IN SHARE ROW EXCLUSIVE MODE");
      ex.ExecOnce("CREATE SEQUENCE IF NOT EXISTS article_search_generation_seq");
      ex.ExecOnce("CREATE TABLE IF NOT EXISTS article_search_generation (slot int4 PRIMARY KEY, value int8 NOT NULL)");
      ex.ExecOnce("CREATE OR REPLACE FUNCTION article_search_changed() RETURNS trigger LANGUAGE plpgsql AS $body$" +
                  GenerationBody() + "$body$");
      for (const Trigger& t : GenerationTriggers()) {
        const std::string on = std::string(t.name) + " ON " + std::string(t.table);
        ex.ExecOnce("DROP TRIGGER IF EXISTS " + on);
        ex.ExecOnce("CREATE TRIGGER " + std::string(t.name) + " " + t.statement);
        ex.ExecOnce("COMMENT ON TRIGGER " + on + " IS " + Literal(t.statement));
      }
      // Lists kept before the triggers were in place may be stale now.
      ex.ExecOnce(kRaise);
    });
  } catch (const std::exception& e) {
    db.Log().Error().Err(e.what()).Msg(
        "article search is not set up (it needs the unaccent extension): GET /articles?q= fails until it is");
  }
}

}  // namespace app
