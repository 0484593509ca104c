#!/usr/bin/env bash
# The server's resident memory idle and with CONNECTIONS (5000) idle keep-alive connections open,
# each having had one request answered (GET /provinces?limit=1, so each I/O thread's database
# connection is open too), then after they close.
#
#   BUILD_DIR=<build dir> CONNECTIONS=5000 bench/connections.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
count="${CONNECTIONS:-5000}"
ulimit -n $((count + 1024)) 2>/dev/null || { echo "cannot open $count descriptors (ulimit -n)" >&2; exit 1; }
# The server inherits the limit. Every connection comes from one address: its bound is lifted.
configure_bench() { sed -i -E '/^\[app\]/,/^\[/ s/^client-connections *=.*/client-connections = 0/' "$1"; }
start_server
rss() { awk '/^VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$server_pid/status"; }
curl -fs "$base/provinces?limit=1" >/dev/null
sleep 1
echo "idle:                          $(rss)"
python3 - "$count" <<'PY' &
import socket, sys, time
count = int(sys.argv[1])
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", 8800))
    s.sendall(b"GET /provinces?limit=1 HTTP/1.1\r\nHost: localhost\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
open("/tmp/bench-connections.ready", "w").close()
time.sleep(5)
for s in conns:
    s.close()
PY
client=$!
rm -f /tmp/bench-connections.ready
for _ in $(seq 600); do [ -e /tmp/bench-connections.ready ] && break; sleep 0.1; done
[ -e /tmp/bench-connections.ready ] || { echo "the connections did not open" >&2; kill $client; exit 1; }
sleep 1
echo "$count idle connections:     $(rss)"
wait $client
sleep 1
echo "after they closed:             $(rss)"
rm -f /tmp/bench-connections.ready
