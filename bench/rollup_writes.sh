#!/usr/bin/env bash
# What the statistics' rollups cost the busiest writes: POST /activity-logs (a view of an article,
# from ever new addresses: a new visitor, a view and the article's counter each time) under wrk,
# and an article's creation with two category links and an update of its flags as pgbench
# transactions, each with the rollup triggers on and then off (ALTER TABLE ... DISABLE TRIGGER
# USER), alternated over ROUNDS rounds. Prints the rates and off/on ratios; the triggers are on
# again at the end and the rollups rebuilt from the rows at the next migration.
#
# The articles are written by 50 authors: an author's totals are one row each, so one author's
# articles written at the same time would queue on them.
# The views go to one article (every writer queues on its row, the worst case) or, with
# VIEWED_ARTICLES=n, to one of the first n articles at random (created when missing).
#
#   BUILD_DIR=<build dir> DURATION=5s CONNECTIONS=16 ROUNDS=3 VIEWED_ARTICLES=1 bench/rollup_writes.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rounds="${ROUNDS:-3}"
connections="${CONNECTIONS:-16}"
start_server
pg() { psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 "$@"; }
work="$(mktemp -d /tmp/bench-rollups.XXXXXX)"
cleanup() {
  pg -c "ALTER TABLE activity_logs ENABLE TRIGGER USER; ALTER TABLE articles ENABLE TRIGGER USER;
         ALTER TABLE article_category_details ENABLE TRIGGER USER" >/dev/null 2>&1 || true
  # The rows written with the triggers off are not in the rollups: rebuilt at the next start.
  pg -c "DROP TRIGGER IF EXISTS articles_rollup ON articles; DROP TRIGGER IF EXISTS activity_logs_rollup ON activity_logs" \
    >/dev/null 2>&1 || true
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

viewed="${VIEWED_ARTICLES:-1}"
pg -c "INSERT INTO articles (id, title, is_active, is_publish, created_by_id, type_id, status_id)
       SELECT n, 'bench', true, true, 1, 1, 2 FROM generate_series(1, $viewed) n ON CONFLICT (id) DO NOTHING;
       SELECT setval(pg_get_serial_sequence('articles', 'id'), (SELECT max(id) FROM articles))" >/dev/null
pg -c "INSERT INTO article_categories (title, slug) SELECT 'bench-' || n, 'bench-' || n FROM generate_series(1, 2) n
       WHERE (SELECT count(*) FROM article_categories) < 2" >/dev/null
cat >"$work/view.lua" <<LUA
local viewed = $viewed
LUA
cat >>"$work/view.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local ip = string.format("10.%d.%d.%d", (n / 65536) % 256, (n / 256) % 256, n % 256)
  return wrk.format("POST", "/activity-logs",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = ip .. "." .. math.random(1, 9999)},
    'string.format('{"activityTypeId": 2, "articleId": %d, "url": "/news/bench"}', math.random(1, viewed)))
end
LUA
cat >"$work/article.sql" <<'SQL'
\set type random(1, 5)
\set author random(1, 50)
BEGIN;
INSERT INTO articles (title, is_active, is_publish, created_by_id, type_id, status_id, created_at)
  VALUES ('bench', true, false, :author, :type, 1, now()) RETURNING id \gset
INSERT INTO article_category_details (article_id, category_id) VALUES (:id, 1), (:id, 2);
UPDATE articles SET is_publish = true, status_id = 2 WHERE id = :id;
COMMIT;
SQL

switch() {
  pg -c "ALTER TABLE activity_logs $1 TRIGGER USER; ALTER TABLE articles $1 TRIGGER USER;
         ALTER TABLE article_category_details $1 TRIGGER USER" >/dev/null
}
for round in $(seq "$rounds"); do
  for mode in ENABLE DISABLE; do
    switch "$mode"
    views="$(measure "$base/activity-logs" "$work/view.lua" | awk '{print $1}')"
    articles="$(pgbench -n -c "$connections" -j 2 -T "${duration%s}" -f "$work/article.sql" "$bench_dsn" 2>/dev/null |
      awk '/^tps/ {print $3}')"
    echo "$round $mode $views $articles" >>"$work/results"
  done
done
printf 'round  views/s on  views/s off  ratio   articles/s on  articles/s off  ratio\n'
awk '{v[$1, $2] = $3; a[$1, $2] = $4; r[$1] = 1}
  END {for (i in r) printf "%-6s %-11.0f %-12.0f %-7.2f %-14.0f %-15.0f %.2f\n", i, v[i, "ENABLE"], v[i, "DISABLE"],
         v[i, "ENABLE"] / v[i, "DISABLE"], a[i, "ENABLE"], a[i, "DISABLE"], a[i, "ENABLE"] / a[i, "DISABLE"]}' \
  "$work/results" | sort -n
