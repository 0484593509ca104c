# Object store: s3rver on a private loopback port, behind a proxy that checks AWS Signature
# Version 4 on the endpoint of config/toml/config.toml ([objectstorage.miniostorage]), with the
# key pair from that file. Data under $state/objectstore, upload bodies spooled in
# $state/objectstore-spool while the proxy checks them.
# Sourced by scripts/stack with $root and $state set.
os_config="$root/config/toml/config.toml"
os_tools="$root/tools/objectstore"
os_data="$state/objectstore"
os_backend_port=9001
os_port="$(node "$os_tools/settings.js" "$os_config" port)"
mkdir -p "$os_data"

os_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# os_replace_stale <name> <port> <file...>: stops the process of $state/<name>.pid when one of
# the files (its code) changed after it was started, and waits until its port is free.
os_replace_stale() {
  local name="$1" port="$2" pidfile="$state/$1.pid" file pid i
  shift 2
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  grep -qs "tools/objectstore/" "/proc/$pid/cmdline" || return 0
  for file in "$@"; do
    if [ "$file" -nt "$pidfile" ]; then
      echo "stack: $name runs older code; restarting it"
      kill "$pid" 2>/dev/null || true
      for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || os_answers "$port" || break
        sleep 0.1
      done
      return 0
    fi
  done
}

# os_start <name> <port> <command...>: starts the command in the background unless the port
# already answers, then waits until it does. Log and pid file: $state/<name>.log, .pid. A
# process from the pid file that is still shutting down is waited for, then replaced.
os_start() {
  local name="$1" port="$2"
  shift 2
  if os_answers "$port"; then
    return 0
  fi
  local pidfile="$state/$name.pid" attempt i
  for attempt in 1 2; do
    if ! { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }; then
      setsid "$@" </dev/null >>"$state/$name.log" 2>&1 &
      echo $! >"$pidfile"
    fi
    for i in $(seq 1 150); do
      if os_answers "$port"; then
        return 0
      fi
      if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        break
      fi
      sleep 0.2
    done
  done
  echo "stack: $name did not come up on port $port; last lines of $state/$name.log:" >&2
  tail -n 20 "$state/$name.log" >&2
  return 1
}

os_replace_stale s3rver "$os_backend_port" "$os_tools/s3rver.js" "$os_tools/settings.js"
os_replace_stale objectstore "$os_port" "$os_tools/sigv4-proxy.js" "$os_tools/settings.js"
os_start s3rver "$os_backend_port" node "$os_tools/s3rver.js" "$os_config" "$os_backend_port" "$os_data"
os_start objectstore "$os_port" node "$os_tools/sigv4-proxy.js" "$os_config" "$os_backend_port" \
  "$state/objectstore-spool"
echo "stack: object store on 127.0.0.1:$os_port (s3rver on 127.0.0.1:$os_backend_port)"
