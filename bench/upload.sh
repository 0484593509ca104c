#!/usr/bin/env bash
# Uploads through POST /article-files/:articleId: one 20 MB file per request, first one alone
# (ROUNDS times, beside the same file put straight into the store, unsigned and with its digest
# signed), then 20 at once (one curl each). Reports the time and MB/s of both, the server's peak resident
# memory (VmHWM) growth over its idle level for the single upload and for the concurrent ones,
# each against the size of one upload, and whether the process's staging directory
# (<tmp>/dealer-staging-<pid>-*) holds anything once the server has stopped.
#
#   BUILD_DIR=<build dir> CONNECTIONS=20 SIZE_MB=20 bench/upload.sh
#
# The server runs with the benchmark configuration (common.sh) plus a body limit that admits the
# file (and no bound on one address's bodies in flight, all uploads coming from one), the access
# checks off, a port of its own and a bucket of its own; the objects it stored are removed afterwards.
# SKIP_STACK=1 leaves the development peers as they are (they must be running).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${BUILD_DIR:-$root/build}"
connections="${CONNECTIONS:-20}"
size_mb="${SIZE_MB:-20}"
port="${PORT:-18802}"
base="http://127.0.0.1:$port"
bucket="dealer-bench-uploads"
log="/tmp/bench-upload-server.log"
bench_config="${TMPDIR:-/tmp}/dealer-bench-upload-config.toml"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j1 >/dev/null
[ -n "${SKIP_STACK:-}" ] || "$root/scripts/stack" >/dev/null
prepare_bench_db
body_limit=$(((size_mb + 4) * 1024 * 1024))
awk -v port="127.0.0.1:$port" -v limit="$body_limit" -v bucket="$bucket" '
  /^\[/ { s = $0 }
  s == "[app]" && /^port *=/ { $0 = "port = \"" port "\"" }
  s == "[app]" && /^body-limit *=/ { $0 = "body-limit = " limit }
  s == "[app]" && /^client-body-bytes *=/ { $0 = "client-body-bytes = 0" }
  s == "[auth]" && /^enforce *=/ { $0 = "enforce = false" }
  s == "[objectstorage.miniostorage]" && /^bucket-name *=/ { $0 = "bucket-name = \"" bucket "\"" }
  { print }' "$bench_config" >"$bench_config.tmp" && mv "$bench_config.tmp" "$bench_config"

work="$(mktemp -d /tmp/bench-upload.XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$root" && exec_with_bench_config "$build/server" -migrate >"$log" 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "$base/article-files?limit=1" >/dev/null 2>&1 && break  # listening and migrated
  sleep 0.1
done
curl -fs "$base/article-files?limit=1" >/dev/null || { echo "server did not start (see $log)" >&2; exit 1; }
psql "$bench_dsn" -q -c "TRUNCATE article_files RESTART IDENTITY"

# The multipart body, built once: one file part of SIZE_MB random bytes.
boundary="bench-upload-boundary-$$"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/file"
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="files"; filename="Bench Video.mp4"\r\n' "$boundary"
  printf 'Content-Type: video/mp4\r\n\r\n'
  cat "$work/file"
  printf '\r\n--%s--\r\n' "$boundary"
} >"$work/body"
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# One upload alone; prints its seconds.
upload_once() {
  curl -fsS -o /dev/null -w '%{time_total}\n' -H "Expect:" -H "Content-Type: multipart/form-data; boundary=$boundary" \
    --data-binary "@$work/body" "$base/article-files/1"
}

# The same file put straight into the store, signed with the key pair: what an upload through
# the server is measured against.
store_setting() {
  awk -F'"' -v key="$1" '/^\[/ { s = $0 } s == "[objectstorage.miniostorage]" && $1 ~ "^" key " *= *$" { print $2 }' \
    "$bench_config"
}
# $1: the x-amz-content-sha256 to sign: UNSIGNED-PAYLOAD, or the file's digest (what the server
# signs itself over plain HTTP, so the store checks the bytes).
direct_put() {
  curl -fsS -o /dev/null -w '%{time_total}\n' -X PUT -T "$work/file" --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$(store_setting access-key-id):$(store_setting secret-access-key)" -H "x-amz-content-sha256: $1" \
    "http://$(store_setting endpoint)/$bucket/bench-direct-put.bin"
}
median() { sort -n | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}'; }

# Single uploads, each beside the same file put straight into the store, ROUNDS times in turn:
# the medians are compared.
rounds="${ROUNDS:-5}"
digest="$(sha256sum "$work/file" | cut -d' ' -f1)"
idle="$(kb "$server_pid" VmHWM)"
for _ in $(seq "$rounds"); do
  upload_once >>"$work/alone"
  direct_put UNSIGNED-PAYLOAD >>"$work/direct"
  direct_put "$digest" >>"$work/direct-signed"
done
alone="$(median <"$work/alone")"
direct="$(median <"$work/direct")"
direct_signed="$(median <"$work/direct-signed")"
single="$(kb "$server_pid" VmHWM)"

# Samples the resident size during the concurrent uploads, for the curve behind the peak.
(while kill -0 "$server_pid" 2>/dev/null; do kb "$server_pid" VmRSS; sleep 0.2; done) >"$work/rss" &
sampler=$!
begin="$(date +%s.%N)"
uploads=()
for i in $(seq "$connections"); do
  (upload_once >"$work/time.$i" 2>"$work/error.$i" || echo failed >>"$work/error.$i") &
  uploads+=($!)
done
wait "${uploads[@]}"
end="$(date +%s.%N)"
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak="$(kb "$server_pid" VmHWM)"
after="$(kb "$server_pid" VmRSS)"
failed="$(cat "$work"/error.* | grep -cx failed || true)"
times="$(cat "$work"/time.* 2>/dev/null | sort -n | awk '{t[NR] = $1} END {if (NR) printf "%.2f / %.2f / %.2f", t[1], t[int((NR + 1) / 2)], t[NR]}')"

pid="$server_pid"
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
# An empty staging directory goes with the process: whatever is left there was left behind.
staging="nothing left"
for dir in "${TMPDIR:-/tmp}"/dealer-staging-"$pid"-*; do
  [ -d "$dir" ] || continue
  staging="$dir left with $(find "$dir" -type f | wc -l) file(s)"
done
rows="$(psql "$bench_dsn" -qAt -c "SELECT count(*) FROM article_files")"

# The run's objects leave the bucket again, and the bucket with them.
removed="$(empty_bench_bucket "$bucket")"

mb=$((size_mb * 1024 * 1024))
printf 'upload size                           %s MiB\n' "$size_mb"
printf 'single uploads, medians of            %s\n' "$rounds"
awk -v t="$alone" -v b="$mb" 'BEGIN {printf "one upload alone                      %.3f s = %.1f MB/s\n", t, b / t / 1e6}'
awk -v t="$direct" -v a="$alone" -v b="$mb" 'BEGIN {
  printf "put straight into the store, unsigned %.3f s = %.1f MB/s (upload : direct = %.2f)\n", t, b / t / 1e6, t / a }'
awk -v t="$direct_signed" -v a="$alone" -v b="$mb" 'BEGIN {
  printf "the same with its digest signed       %.3f s = %.1f MB/s (upload : direct = %.2f)\n", t, b / t / 1e6, t / a }'
printf 'concurrent uploads                    %s (%s failed)\n' "$connections" "$failed"
awk -v n="$connections" -v f="$failed" -v s="$begin" -v e="$end" -v b="$mb" 'BEGIN {
  printf "all of them                           %.2f s = %.1f MB/s\n", e - s, (n - f) * b / (e - s) / 1e6 }'
printf 'each, fastest / median / slowest s    %s\n' "$times"
printf 'rows written                          %s (objects removed afterwards: %s)\n' "$rows" "$removed"
printf 'VmHWM idle / one upload / concurrent  %s / %s / %s kB (VmRSS afterwards %s kB)\n' "$idle" "$single" "$peak" "$after"
awk -v i="$idle" -v s="$single" -v p="$peak" -v b="$mb" 'BEGIN {
  printf "peak growth, one upload               %.1f MB = %.2f x the upload\n", (s - i) * 1024 / 1e6, (s - i) * 1024 / b
  printf "peak growth, concurrent uploads       %.1f MB = %.2f x one upload\n", (p - i) * 1024 / 1e6, (p - i) * 1024 / b }'
sort -n "$work/rss" | tail -n 1 | awk '{printf "largest VmRSS sample                  %s kB\n", $1}'
printf 'staging directory after the stop      %s\n' "$staging"
