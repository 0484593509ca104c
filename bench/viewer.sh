#!/usr/bin/env bash
# What a file viewer costs for what a browser asks of a large stored file (SIZE_MB, default
# 100): the whole file, its bytes 10,000,000-10,999,999 (Range), a revalidation of the copy it
# holds (If-None-Match: 304) and a HEAD. For each: status, bytes received, time (the best of
# RUNS, default 3) and the requests the server made to the object store, counted by a logging
# copy of the store's signing proxy put between the server and the store for this run.
#
#   BUILD_DIR=<build dir> SIZE_MB=100 RUNS=3 bench/viewer.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
size_mb="${SIZE_MB:-100}"
runs="${RUNS:-3}"
proxy_port="${PROXY_PORT:-19000}"
bucket="dealer-bench-viewer"
work="$(mktemp -d /tmp/bench-viewer.XXXXXX)"
proxy_pid=""
object="articles/upload/2000/1/bench_viewer_1.bin"

# The server's store is the counting proxy, in front of the stack's store, with a bucket of its own.
configure_bench() {
  awk -v ep="127.0.0.1:$proxy_port" -v b="$bucket" '/^\[/ { s = $0 }
    s == "[objectstorage.miniostorage]" && /^endpoint *=/ { $0 = "endpoint = \"" ep "\"" }
    s == "[objectstorage.miniostorage]" && /^bucket-name *=/ { $0 = "bucket-name = \"" b "\"" } { print }' \
    "$1" >"$work/config.toml"
  cp "$work/config.toml" "$1"
  mkdir -p "$work/spool"
  OBJECTSTORE_LOG_REQUESTS=1 node "$root/tools/objectstore/sigv4-proxy.js" "$1" 9001 "$work/spool" >"$work/proxy.log" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$proxy_port/" && return 0
    sleep 0.1
  done
  echo "the counting proxy did not start (see $work/proxy.log)" >&2
  exit 1
}
start_server
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true
      empty_bench_bucket "$bucket" >/dev/null 2>&1 || true
      [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null; rm -rf "$work"' EXIT

wait_for_tables article_files
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/object.bin"
store() {  # method path [curl options...]
  local method="$1" path="$2"
  shift 2
  store_request "127.0.0.1:$proxy_port" "$method" "$bucket$path" "$@"
}
store PUT "" 2>/dev/null || true  # the bucket (already there is fine)
store PUT "/$object" -T "$work/object.bin"
psql "$bench_dsn" -q -c "DELETE FROM article_files WHERE file_name = 'bench_viewer_1.bin';
  INSERT INTO article_files (article_id, file_name, file_path, status_id, created_by_id)
  VALUES (1, 'bench_viewer_1.bin', '$object', 0, 0)"
url="$base/article-files/viewer/bench_viewer_1.bin"
curl -fsS -o /dev/null "$url" -r 0-0  # the server's first use makes sure of the bucket
etag="$(curl -fsS -I "$url" | awk -F': ' 'tolower($1) == "etag" { sub(/\r$/, "", $2); print $2 }')"

requests() { grep -c '^request ' "$work/proxy.log" || true; }
# one <key> <label> [curl options...]: "status bytes best-ms store-requests-per-run"
one() {
  local key="$1" label="$2" best="" out before after
  shift 2
  before=$(requests)
  for _ in $(seq "$runs"); do
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$@" "$url")
    best=$(awk -v a="$best" -v b="${out##* }" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  after=$(requests)
  read -r status bytes _ <<<"$out"
  awk -v l="$label" -v s="$status" -v n="$bytes" -v t="$best" -v r="$(((after - before) / runs))" \
    'BEGIN { printf "%-32s %6s %12s %10.1f %15s\n", l, s, n, t * 1000, r }'
  echo "$best" >"$work/time.$key"
}

printf '%-32s %6s %12s %10s %15s\n' request status bytes "best ms" "store requests"
one whole "whole file"
one range "bytes 10,000,000-10,999,999" -H "Range: bytes=10000000-10999999"
one current "If-None-Match (copy current)" -H "If-None-Match: $etag"
one head "HEAD" -I
awk -v a="$(cat "$work/time.range")" -v b="$(cat "$work/time.whole")" -v mb="$size_mb" \
  'BEGIN { printf "range time : whole time = %.3f (the range is 1/%.0f of the file)\n", a / b, mb * 1.048576 }'
