#!/usr/bin/env bash
# The catalogue: GET /banners?limit=10 over 10,000 banners beside GET /provinces?limit=10 in the
# same run (requests/s, p99, ratio), then the banner viewer streaming a 10 MB picture to
# VIEWER_CONNECTIONS (16) clients at once: throughput and the server's peak resident memory
# (VmHWM) growth over its level before the run, against the size of the picture.
# The rows are made afresh in the benchmark database (common.sh), never the development one; the
# picture is stored under a fixed name, so a run replaces the last run's.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rows=10000
picture="banners/upload/bench/Showroom_1.png"
picture_bytes=10000000
viewer_connections="${VIEWER_CONNECTIONS:-16}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stream_object_bench -j1 >/dev/null
start_server
for _ in $(seq 100); do
  curl -fs "$base/banners?limit=1" >/dev/null 2>&1 && curl -fs "$base/provinces?limit=1" >/dev/null 2>&1 && break
  sleep 0.1
done
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE banners, provinces RESTART IDENTITY" \
  -c "INSERT INTO banners (title, description, thumbnail_path, position, status, created_at, updated_at)
      SELECT 'Banner ' || g, 'About ' || g, 'banners/upload/2025/1/Banner_' || g || '.png', 'top', 'live',
        now() - g * interval '1 minute', now() FROM generate_series(1, $rows - 1) g" \
  -c "INSERT INTO banners (title, thumbnail_path) VALUES ('Showroom', '$picture')" \
  -c "INSERT INTO provinces (prov_name, location_id, status, timezone)
      SELECT 'Province ' || g, g, 1, 'WIB' FROM generate_series(1, $rows) g"
listed="$(curl -fs "$base/banners?limit=1" || true)"
grep -q "\"count\":${rows}[,}]" <<<"$listed" ||
  { echo "the server does not read $bench_db (see /tmp/bench-server.log)" >&2; exit 1; }
(cd "$root" && "$build/bench/stream_object_bench" put "$picture" "$picture_bytes")
viewer="$base/banners/viewer/${picture##*/}"
got="$(curl -fsS -o /dev/null -w '%{size_download}' "$viewer")"
[ "$got" = "$picture_bytes" ] || { echo "the viewer sent $got of $picture_bytes bytes" >&2; exit 1; }

read -r p10_rps p10_p99 < <(measure "$base/provinces?limit=10")
read -r b10_rps b10_p99 < <(measure "$base/banners?limit=10")

hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status"; }
before="$(hwm_kb)"
out="$(wrk -t2 -c"$viewer_connections" -d"$duration" --timeout 30s "$viewer")"
peak="$(hwm_kb)"
served="$(awk '/requests in/ {print $1}' <<<"$out")"
rate="$(awk '/^Transfer\/sec:/ {v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2);
  f = (u == "GB") ? 1024 * 1024 * 1024 : (u == "MB") ? 1024 * 1024 : (u == "KB") ? 1024 : 1;
  printf "%.1f", v * f / 1e6}' <<<"$out")"
errors="$(awk '/Non-2xx|Socket errors/' <<<"$out")"

printf '%-26s %12s %10s %14s\n' route "req/s" "p99" "vs provinces"
printf '%-26s %12s %10s %14s\n' "GET /provinces?limit=10" "$p10_rps" "$p10_p99" "1.00"
printf '%-26s %12s %10s %14.2f\n' "GET /banners?limit=10" "$b10_rps" "$b10_p99" "$(echo "$b10_rps / $p10_rps" | bc -l)"
printf 'viewer, %s clients, %s MB picture: %s pictures, %s MB/s%s\n' "$viewer_connections" \
  "$((picture_bytes / 1000000))" "$served" "$rate" "${errors:+ ($errors)}"
awk -v b="$before" -v p="$peak" -v size="$picture_bytes" 'BEGIN {
  printf "VmHWM before / after the viewer run: %s / %s kB; growth %.1f MB = %.2f x the picture\n",
    b, p, (p - b) * 1024 / 1e6, (p - b) * 1024 / size }'
