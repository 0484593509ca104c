#!/usr/bin/env bash
# Picture variants of damaged pictures on a viewer (?w=320): 7000 x 7000 PNGs of flat colour whose
# last tenth is cut off, one of 16-bit samples (about 260 KB) and one of 8-bit samples (about
# 130 KB), made here with libvips's command line (libvips-tools, installed when missing). For each:
#  - CLIENTS (4) first requests at once: each one's wall time, and the server's CPU time for all;
#  - the same number of later requests at once: the slowest wall time;
# then, for each, the first request of a 400 x 300 picture's variant made while CLIENTS first
# requests of another copy of the damaged picture run: its wall time. Every picture is fresh
# where it is asked first. Everything goes to a bucket of its own, emptied at the end; the rows to the benchmark
# database.
#
#   BUILD_DIR=<build dir> CLIENTS=4 bench/damaged_pictures.sh
#   SERVER=<another build's server> bench/damaged_pictures.sh      (before/after figures)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
clients="${CLIENTS:-4}"
bucket="dealer-bench-damaged"
work="$(mktemp -d /tmp/bench-damaged.XXXXXX)"
folder="banners/upload/bench"

if ! command -v vips >/dev/null; then
  echo "installing libvips-tools (the vips command) to make the pictures" >&2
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

cut_tenth() { head -c $(($(stat -c %s "$1") * 9 / 10)) "$1" >"$2"; }
(
  cd "$work"
  vips black black.v 7000 7000 --bands 3
  vips cast black.v deep.v ushort
  vips copy deep.v deep16.v --interpretation rgb16
  vips copy deep16.v deep.png[compression=9]
  vips cast black.v flat.v uchar
  vips copy flat.v flat.png[compression=9]
  vips sines small.v 400 300 --hfreq 3 --vfreq 2
  vips linear small.v small8.v 100 128 --uchar
  vips copy small8.v small.png
)
cut_tenth "$work/deep.png" "$work/deep-cut.png"
cut_tenth "$work/flat.png" "$work/flat-cut.png"

store() {  # method path [curl options...]
  local method="$1" path="$2"
  shift 2
  store_request 127.0.0.1:9000 "$method" "$bucket$path" "$@"
}
store PUT "" 2>/dev/null || true  # the bucket (already there is fine)
names=(Deep_1 Flat_1 Deep_2 Flat_2 Small_1 Small_2)
files=(deep-cut flat-cut deep-cut flat-cut small small)
for i in "${!names[@]}"; do store PUT "/$folder/${names[$i]}.png" -T "$work/${files[$i]}.png"; done

wait_for_tables banners
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE banners RESTART IDENTITY" \
  -c "INSERT INTO banners (title, thumbnail_path)
      SELECT name, '$folder/' || name || '.png' FROM unnest(string_to_array('$(IFS=,; echo "${names[*]}")', ',')) AS name"
viewer() { echo "$base/banners/viewer/$1.png?w=320"; }

ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
cpu_since() { awk -v t="$(($(ticks) - $1))" -v us="$tick_us" 'BEGIN {printf "%.2f", t * us / 1e6}'; }
# CLIENTS requests of `name` at once: their wall times, slowest last, one line.
at_once() {
  local name="$1" i
  for i in $(seq "$clients"); do
    curl -fsS -o /dev/null -w '%{time_total}\n' "$(viewer "$name")" &
  done | sort -n | tr '\n' ' '
  wait
}

report() {  # label name
  local before first later
  before="$(ticks)"
  first="$(at_once "$2")"
  echo "$1, $clients first requests at once: wall s $first; server CPU $(cpu_since "$before") s"
  before="$(ticks)"
  later="$(at_once "$2")"
  echo "$1, $clients later requests at once: slowest $(awk '{print $NF}' <<<"$later") s; server CPU $(cpu_since "$before") s"
}
report "16-bit 7000x7000, cut" Deep_1
report " 8-bit 7000x7000, cut" Flat_1

# A fresh variant of a small picture while a damaged picture is being worked out.
meanwhile() {  # label damaged small
  local burst small
  at_once "$2" >/dev/null &
  burst=$!
  sleep 0.1
  small="$(curl -fsS -o /dev/null -w '%{time_total}' "$(viewer "$3")")"
  wait "$burst"
  echo "400x300 fresh variant while $clients first requests of a $1 run: $small s"
}
meanwhile "cut 16-bit 7000x7000" Deep_2 Small_1
meanwhile "cut  8-bit 7000x7000" Flat_2 Small_2
echo "variants stored: $(grep -c 'picture variant stored' /tmp/bench-server.log || true) (expected 2)"
