#!/usr/bin/env bash
# GET /articles?limit=10 and ?limit=50 over 10,000 articles, each with two category links and
# two files, beside GET /provinces?limit=10 in the same run: requests/s, p99, and the SQL
# statements per request, read from the server's own statement counter (/monitor?format=json)
# over a fixed number of requests. The statements per page must not grow with the page size.
# The rows are made afresh in the benchmark database (common.sh), never the development one.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rows=10000
start_server
for _ in $(seq 100); do
  curl -fs "$base/articles?limit=1" >/dev/null 2>&1 && curl -fs "$base/provinces?limit=1" >/dev/null 2>&1 && break
  sleep 0.1
done
add_bench_writer
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 \
  -c "TRUNCATE articles, article_category_details, article_categories, article_files, provinces RESTART IDENTITY CASCADE" \
  -c "INSERT INTO article_categories (title, description, slug, status_id)
      SELECT 'Category ' || g, 'c', 'category-' || g, 1 FROM generate_series(1, 20) g" \
  -c "INSERT INTO articles (title, slug, description, html_description, category_id, type_id, tags,
        created_by_id, status_id, is_publish, is_active)
      SELECT 'Article ' || g, 'article-' || g, 'About ' || g, '<p>' || g || '</p>', 0, 1, 'news',
        (SELECT id FROM users WHERE username = 'bench-writer'), 2, true, true
      FROM generate_series(1, $rows) g" \
  -c "INSERT INTO article_category_details (article_id, category_id, is_active)
      SELECT a.id, 1 + (a.id + k) % 20, true FROM articles a, generate_series(0, 1) k" \
  -c "INSERT INTO article_files (article_id, file_name, file_path, file_alt, size, created_by_id, status_id, is_active)
      SELECT a.id, 'file_' || a.id || '_' || k || '.png', 'articles/upload/2025/1/file_' || a.id || '_' || k || '.png',
        'file', '1024', 0, 0, true FROM articles a, generate_series(1, 2) k" \
  -c "INSERT INTO provinces (prov_name, location_id, status, timezone)
      SELECT 'Province ' || g, g, 1, 'WIB' FROM generate_series(1, $rows) g"
listed="$(curl -fs "$base/articles?limit=1" || true)"
grep -q "\"count\":${rows}[,}]" <<<"$listed" ||
  { echo "the server does not read $bench_db (see /tmp/bench-server.log)" >&2; exit 1; }

read -r p10_rps p10_p99 < <(measure "$base/provinces?limit=10")
read -r a10_rps a10_p99 < <(measure "$base/articles?limit=10")
read -r a50_rps a50_p99 < <(measure "$base/articles?limit=50")
p10_sql=$(statements_per_request "/provinces?limit=10")
a10_sql=$(statements_per_request "/articles?limit=10")
a50_sql=$(statements_per_request "/articles?limit=50")

printf '%-26s %12s %10s %10s %14s\n' route "req/s" "p99" "SQL/req" "vs provinces"
printf '%-26s %12s %10s %10s %14s\n' "GET /provinces?limit=10" "$p10_rps" "$p10_p99" "$p10_sql" "1.00"
printf '%-26s %12s %10s %10s %14.2f\n' "GET /articles?limit=10" "$a10_rps" "$a10_p99" "$a10_sql" "$(echo "$a10_rps / $p10_rps" | bc -l)"
printf '%-26s %12s %10s %10s %14.2f\n' "GET /articles?limit=50" "$a50_rps" "$a50_p99" "$a50_sql" "$(echo "$a50_rps / $p10_rps" | bc -l)"
