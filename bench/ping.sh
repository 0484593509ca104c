#!/usr/bin/env bash
# Requests per second and p99 latency of GET /ping and of an unknown route (404 envelope).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
start_server
read -r ping_rps ping_p99 < <(measure "$base/ping")
read -r miss_rps miss_p99 < <(measure "$base/no-such-route")
printf '%-22s %12s %10s\n' route "requests/s" p99
printf '%-22s %12s %10s\n' "GET /ping" "$ping_rps" "$ping_p99"
printf '%-22s %12s %10s\n' "GET /no-such-route" "$miss_rps" "$miss_p99"
