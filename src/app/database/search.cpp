// The articles' full-text search: a generated tsvector column over the title, tags, description
// and the text of the HTML content, weighted in that order (A to D) and indexed with GIN, read by
// GET /articles?q= (ArticlesRepository::GetAll).
//
// Words are kept as written ('simple': no stemming, no stop words, the texts are in several
// languages) and without their accents, so "electrique" finds "éléctrique" and the reverse.
// unaccent() cannot be called by a generated column: it is not IMMUTABLE, since its dictionary
// could change. immutable_unaccent(text) declares that it is; it names the extension's function
// and dictionary with their schema, so it reads the same whatever search_path runs it.
#include <string>

#include "app/database/indexes.h"

namespace app {

namespace {

// The HTML content's text: tags and character references become spaces.
constexpr std::string_view kSearchVector =
    "setweight(to_tsvector('simple', immutable_unaccent(coalesce(title, ''))), 'A') || "
    "setweight(to_tsvector('simple', immutable_unaccent(coalesce(tags, ''))), 'B') || "
    "setweight(to_tsvector('simple', immutable_unaccent(coalesce(description, ''))), 'C') || "
    "setweight(to_tsvector('simple', immutable_unaccent(regexp_replace(coalesce(html_description, ''), "
    "'<[^>]*>|&[#a-zA-Z0-9]+;', ' ', 'g'))), 'D')";

// The wrapper's body, calling the extension installed in `schema` (a quoted identifier as
// regnamespace gives it).
std::string UnaccentBody(const std::string& schema) {
  std::string literal;  // the dictionary's name inside a string literal
  for (char c : schema + ".unaccent") literal += c == '\'' ? std::string("''") : std::string(1, c);
  return "SELECT " + schema + ".unaccent('" + literal + "'::regdictionary, $1)";
}

// Whether the extension, the wrapper with this build's body, the column and its index are all in
// place.
bool Current(db::Executor& ex) {
  const db::Result r = ex.ExecOnce(
      "SELECT e.extnamespace::regnamespace::text, "
      "(SELECT prosrc FROM pg_proc WHERE proname = 'immutable_unaccent' "
      "   AND pronamespace = current_schema()::regnamespace), "
      "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('articles') "
      "   AND attname = 'search_vector' AND NOT attisdropped), "
      "to_regclass('idx_articles_search') IS NOT NULL "
      "FROM pg_extension e WHERE e.extname = 'unaccent'");
  return r.Rows() == 1 && r.Get(0, 1) && r.Get(0, 1) == UnaccentBody(r.Get(0, 0)) &&
         r.Get(0, 2) == std::string_view("t") && r.Get(0, 3) == std::string_view("t");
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
      // Stored rows get their vector as the column is added (the table is rewritten once).
      ex.ExecOnce("ALTER TABLE articles ADD COLUMN IF NOT EXISTS search_vector tsvector GENERATED ALWAYS AS (" +
                  std::string(kSearchVector) + ") STORED");
      ex.ExecOnce("CREATE INDEX IF NOT EXISTS idx_articles_search ON articles USING gin (search_vector)");
    });
  } catch (const std::exception& e) {
    db.Log().Error().Err(e.what()).Msg(
        "article search is not set up (it needs the unaccent extension): GET /articles?q= fails until it is");
  }
}

}  // namespace app
