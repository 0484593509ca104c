#!/usr/bin/env bash
# Picture variants on a viewer (?w=640) of a 4000 x 3000 JPEG (quality 90, about 8 MB, made here
# with libvips's command line, from Debian's libvips-tools, installed when missing):
#  - the first request of a variant: the server's CPU time (user + system, from /proc) and the
#    wall time, for each of RUNS (3) fresh pictures;
#  - later requests, served from the store: req/s and p99 under wrk against the same viewer
#    serving a stored file of the variant's size without w;
#  - memory: the server's peak resident memory growth (VmHWM, reset before each step) while one
#    client asks for a fresh variant, then while CLIENTS (16) clients each ask for a fresh
#    variant at once, and their ratio.
# Everything goes to a bucket of its own, emptied at the end; the rows to the benchmark database.
#
#   BUILD_DIR=<build dir> RUNS=3 CLIENTS=16 bench/variants.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs="${RUNS:-3}"
clients="${CLIENTS:-16}"
bucket="dealer-bench-variants"
work="$(mktemp -d /tmp/bench-variants.XXXXXX)"
folder="banners/upload/bench"

if ! command -v vips >/dev/null; then
  echo "installing libvips-tools (the vips command) to make the picture" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libvips-tools >/dev/null
fi

# The server's store is the stack's, with a bucket of its own.
configure_bench() {
  awk -v b="$bucket" '/^\[/ { s = $0 }
    s == "[objectstorage.miniostorage]" && /^bucket-name *=/ { $0 = "bucket-name = \"" b "\"" } { print }' \
    "$1" >"$work/config.toml"
  cp "$work/config.toml" "$1"
}
start_server
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true
      empty_bench_bucket "$bucket" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# A photograph's worth of detail: noise over smooth colour, so the JPEG is as large as a camera's.
(
  cd "$work"
  vips gaussnoise noise.v 4000 3000 --sigma 20 --mean 128
  vips cast noise.v noise8.v uchar
  vips sines waves.v 4000 3000 --hfreq 3 --vfreq 2
  vips linear waves.v waves8.v 100 128 --uchar
  vips bandjoin "noise8.v waves8.v noise8.v" colour.v
  vips copy colour.v photo.jpg[Q=90]
)
photo_bytes="$(stat -c %s "$work/photo.jpg")"

store() {  # method path [curl options...]
  local method="$1" path="$2"
  shift 2
  store_request 127.0.0.1:9000 "$method" "$bucket$path" "$@"
}
store PUT "" 2>/dev/null || true  # the bucket (already there is fine)
pictures=$((runs + 1 + clients))
for i in $(seq 1 "$pictures"); do store PUT "/$folder/Photo_$i.jpg" -T "$work/photo.jpg"; done

wait_for_tables banners
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE banners RESTART IDENTITY" \
  -c "INSERT INTO banners (title, thumbnail_path)
      SELECT 'Photo ' || g, '$folder/Photo_' || g || '.jpg' FROM generate_series(1, $pictures) g
      UNION ALL SELECT 'Small', '$folder/Small_1.jpg'"
viewer() { echo "$base/banners/viewer/$1"; }
got="$(curl -fsS -o /dev/null -w '%{size_download}' "$(viewer Photo_1.jpg)")"
[ "$got" = "$photo_bytes" ] || { echo "the viewer sent $got of $photo_bytes bytes (see /tmp/bench-server.log)" >&2; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
# The first request of each of RUNS pictures: "<server CPU s> <wall s> <bytes> <content type>".
for i in $(seq 1 "$runs"); do
  before="$(ticks)"
  read -r wall size type < <(curl -fsS -o "$work/variant.jpg" -w '%{time_total} %{size_download} %{content_type}\n' \
    "$(viewer "Photo_$i.jpg")?w=640")
  after="$(ticks)"
  echo "$(awk -v t="$((after - before))" -v us="$tick_us" 'BEGIN {printf "%.3f", t * us / 1e6}') $wall $size $type"
done >"$work/first.txt"
dimensions="$(vipsheader "$work/variant.jpg" | sed 's/^[^:]*: //')"

# Later requests: the stored variant, against a stored file of its size served as it is; taken
# in turns, the best of two each.
store PUT "/$folder/Small_1.jpg" -T "$work/variant.jpg"
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }
cached_rps="" plain_rps=""
for _ in 1 2; do
  read -r rps p99 < <(measure "$(viewer Photo_1.jpg)?w=640")
  [ "$(best "$cached_rps" "$rps")" = "$rps" ] && cached_rps="$rps" cached_p99="$p99"
  read -r rps p99 < <(measure "$(viewer Small_1.jpg)")
  [ "$(best "$plain_rps" "$rps")" = "$rps" ] && plain_rps="$rps" plain_p99="$p99"
done

# Memory: growth of the peak over the resident size just before, for one client, then for CLIENTS
# at once, each asking for a variant not made yet.
rss_kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
growth_kb() {  # first-picture count
  local first="$1" count="$2" before i
  local -a asking=()
  echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM starts again from the present size
  before="$(rss_kb VmRSS)"
  for i in $(seq "$first" $((first + count - 1))); do
    curl -fsS -o /dev/null "$(viewer "Photo_$i.jpg")?w=640" &
    asking+=($!)
  done
  wait "${asking[@]}"
  echo $(($(rss_kb VmHWM) - before))
}
one_kb="$(growth_kb $((runs + 1)) 1)"
many_start="$(ticks)"
start="$(date +%s.%N)"
many_kb="$(growth_kb $((runs + 2)) "$clients")"
many_wall="$(echo "$(date +%s.%N) - $start" | bc -l)"
many_cpu="$(awk -v t="$(($(ticks) - many_start))" -v us="$tick_us" -v n="$clients" 'BEGIN {printf "%.3f", t * us / 1e6 / n}')"
made="$(grep -c 'picture variant stored' /tmp/bench-server.log || true)"

echo "picture: 4000x3000 JPEG, $photo_bytes bytes; variant w=640: $dimensions"
printf '%-44s %12s %10s %10s %s\n' "first request (fresh picture)" "server CPU s" "wall s" "bytes" "type"
n=0
while read -r cpu wall size type; do
  n=$((n + 1))
  printf '%-44s %12s %10s %10s %s\n' "  run $n$([ $n = 1 ] && echo ' (libvips starts)')" "$cpu" "$wall" "$size" "$type"
done <"$work/first.txt"
printf '%-44s %12s %10s\n' "later requests (wrk, $connections conn., best of 2)" "req/s" "p99"
printf '%-44s %12s %10s\n' "  ?w=640, stored variant" "$cached_rps" "$cached_p99"
printf '%-44s %12s %10s\n' "  same size, stored file, no w" "$plain_rps" "$plain_p99"
printf '  ratio variant / plain: %.2f\n' "$(echo "$cached_rps / $plain_rps" | bc -l)"
printf 'peak RSS growth, 1 client, fresh variant:        %6d kB\n' "$one_kb"
printf 'peak RSS growth, %2d clients, fresh variants:     %6d kB (%.2f x one; %.2f s for all, %s s server CPU each)\n' \
  "$clients" "$many_kb" "$(echo "$many_kb / $one_kb" | bc -l)" "$many_wall" "$many_cpu"
echo "variants stored by the server: $made (expected $((runs + 1 + clients)))"
