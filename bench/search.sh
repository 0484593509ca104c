#!/usr/bin/env bash
# GET /articles?q= over 100,000 articles beside the plain GET /articles?limit=10 in the same run:
# requests/s, p99, the server's and PostgreSQL's CPU per request, and the SQL statements per
# request read from the server's own statement counter (/monitor?format=json), which must stay
# no more than the plain list's. Then, for each search, the time of the first request after an
# article changed (the ranked ids worked out anew: "first"), and the rate of the broadest search
# while an editor changes one article every second. Last, the plan of the statement that ranks a
# search's matches, to show the GIN index at work.
#
# The articles' texts are drawn from a vocabulary whose frequencies fall off as in natural text (a
# few words in most articles, most words in few): titles of 4 to 7 words, tags of 2, descriptions
# of 10 to 19 and a content of 40 to 79 words in HTML. The searches, from the narrowest:
#   hybrid konsumsi      two words each in under one article in a hundred: a few matches;
#   harga mobil listrik  a visitor's question, two of its words each in about one article in
#                        twenty and one in one article in three: about a hundred matches;
#   listrik              one word, in one article in twenty;
#   mobil                one word, in one article in three.
# Working a search's ranked list out costs with how many articles hold its words, not with how
# many it finds: the GIN index reads the posting list of each word (for an AND, the rarest words'
# lists and the parts of the others' they point into), and every match is read and ranked. The
# server does it once per search until the articles change, then serves pages from the list.
# The rows are made afresh in a benchmark database of its own (common.sh; BENCH_DB), never the
# development one, so its 100,000 articles stay out of the other benchmarks' way.
export BENCH_DB="${BENCH_DB:-dealer_bench_search}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rows=100000
searches=("hybrid konsumsi" "harga mobil listrik" "listrik" "mobil")
start_server
for _ in $(seq 100); do
  curl -fs "$base/articles?limit=1" >/dev/null 2>&1 && break
  sleep 0.1
done

# A vocabulary of 20,000 words, the n-th drawn with a probability falling off as n^-3/4: word 1 is
# in every article, word 100 in about one in twenty, word 10,000 in about one in six hundred.
# Fifty of them are real words, at the square positions (1, 4, 9, ...); the others are kata<n>.
real="ARRAY['yang', 'dan', 'mobil', 'di', 'untuk', 'dengan', 'ini', 'baru', 'harga', 'listrik', 'bensin', 'diesel',
  'mesin', 'irit', 'servis', 'dealer', 'promo', 'kredit', 'cicilan', 'warna', 'interior', 'fitur', 'keselamatan',
  'baterai', 'pengisian', 'jarak', 'tempuh', 'tenaga', 'torsi', 'transmisi', 'otomatis', 'manual', 'suv', 'mpv',
  'sedan', 'hatchback', 'pickup', 'hybrid', 'konsumsi', 'kota', 'tol', 'mudik', 'perawatan', 'oli', 'ban', 'rem',
  'garansi', 'asuransi', 'éléctrique', 'kabin']"
# `count` words; count is an expression in g, the article's number, so the subquery is run anew
# for each article.
words() {
  echo "(SELECT string_agg(CASE WHEN r.n <= 2500 AND r.n = floor(sqrt(r.n)) ^ 2 THEN ($real)[sqrt(r.n)::int]
                               ELSE 'kata' || r.n END, ' ')
           FROM generate_series(1, $1) k, LATERAL (SELECT 1 + floor(power(random(), 4) * 20000)::int + 0 * k AS n) r)"
}
started=$(date +%s)
add_bench_writer
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 \
  -c "TRUNCATE articles, article_category_details, article_categories, article_files RESTART IDENTITY CASCADE" \
  -c "DROP TRIGGER articles_rollup ON articles" \
  -c "SELECT setseed(0.25)" \
  -c "INSERT INTO articles (title, slug, description, html_description, category_id, type_id, tags,
        created_by_id, status_id, is_publish, is_active, created_at)
      SELECT $(words '4 + g % 4'), 'article-' || g, $(words '10 + g % 10'),
        '<p>' || $(words '20 + g % 20') || ' <b>' || $(words '1 + 0 * g') || '</b> ' || $(words '19 + g % 20') || '</p>',
        0, 1 + g % 3, replace($(words '2 + 0 * g'), ' ', ','),
        (SELECT id FROM users WHERE username = 'bench-writer'), 2, true, true, now() - g * interval '1 minute'
      FROM generate_series(1, $rows) g" \
  -c "VACUUM ANALYZE articles"
# The rows are written without the rollups' trigger (one transaction writing 100,000 articles
# would rewrite the same total rows 100,000 times); the next start's migration builds the rollups
# anew from them.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
start_server
for _ in $(seq 300); do  # the start's migration is rebuilding the rollups
  curl -fs "$base/articles?limit=1" 2>/dev/null | grep -q "\"count\":${rows}[,}]" && break
  sleep 0.1
done
curl -fs "$base/articles?limit=1" | grep -q "\"count\":${rows}[,}]" ||
  { echo "the server does not read $bench_db (see /tmp/bench-server.log)" >&2; exit 1; }
seeded=$(($(date +%s) - started))

# How many articles a search finds.
matches() {
  curl -fs "$base/articles?limit=1&q=$1" | sed -E 's/.*"count":([0-9]+).*/\1/'
}
echo "$rows articles seeded in ${seeded}s"
printf '%-44s %8s %10s %9s %8s %9s %8s %9s\n' route matches "req/s" "p99" "SQL/req" "server" "pg" "vs plain"
plain_rps=""
for q in "" "${searches[@]}"; do
  path="/articles?limit=10"
  found=$rows
  if [ -n "$q" ]; then
    path+="&q=${q// /+}"
    found=$(matches "${q// /+}")
  fi
  read -r rps p99 cpu _ pg < <(measure_costs "$base$path")
  sql=$(statements_per_request "$path")
  [ -n "$plain_rps" ] || plain_rps=$rps
  printf '%-44s %8s %10s %9s %8s %7sus %6sus %9.2f\n' "GET $path" "$found" "$rps" "$p99" "$sql" "$cpu" "$pg" \
    "$(echo "$rps / $plain_rps" | bc -l)"
done

# The first request of each search after an article changed: the median of five.
change_article() {
  psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "UPDATE articles SET title = title WHERE id = 1 + floor(random() * $rows)::int"
}
echo
printf '%-44s %10s\n' route "first"
for q in "${searches[@]}"; do
  path="/articles?limit=10&q=${q// /+}"
  times=()
  for _ in $(seq 5); do
    change_article
    times+=("$(curl -fs -o /dev/null -w '%{time_total}' "$base$path")")
  done
  printf '%-44s %8.1fms\n' "GET $path" \
    "$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | awk '{print $1 * 1000}')"
done

# The broadest search while an article changes every second.
path="/articles?limit=10&q=${searches[-1]// /+}"
(while sleep 1; do change_article; done) &
editor=$!
read -r rps p99 cpu _ pg < <(measure_costs "$base$path")
kill "$editor"
wait "$editor" 2>/dev/null || true
echo
printf '%-44s %10s %9s %8s %9s %9s\n' "route, one article changed per second" "req/s" "p99" "server" "pg" "vs plain"
printf '%-44s %10s %9s %7sus %6sus %9.2f\n' "GET $path" "$rps" "$p99" "$cpu" "$pg" \
  "$(echo "$rps / $plain_rps" | bc -l)"

# The plan of the statement that ranks a search's matches (the public's view), prepared and run six
# times first, so the plan shown is the one later runs get.
echo
ranked="SELECT (SELECT sum(value)::int8 FROM article_search_generation), ARRAY(SELECT articles.id FROM articles
  CROSS JOIN websearch_to_tsquery('simple', unaccent(\$3)) AS search_query
  WHERE (articles.is_active = \$1) AND (articles.is_publish = \$2) AND (articles.search_vector @@ search_query)
  ORDER BY ts_rank(articles.search_vector, search_query) DESC, articles.created_at DESC, articles.id DESC)"
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 <<SQL
PREPARE search_ranked(bool, bool, text) AS $ranked;
\o /dev/null
$(for _ in $(seq 6); do echo "EXECUTE search_ranked(true, true, '${searches[1]}');"; done)
\o
EXPLAIN (ANALYZE, COSTS OFF) EXECUTE search_ranked(true, true, '${searches[1]}');
SQL
