# Identity server stand-in (tools/identity/server.js): the realm of [keycloak] in
# config/toml/config.toml, listening at its endpoint. Accounts and keys live in
# $state/identity/state.json. Sourced by scripts/stack with $root and $state set.
identity_dir="$state/identity"
identity_pid="$identity_dir/server.pid"
identity_config="$root/config/toml/config.toml"
mkdir -p "$identity_dir"
chmod 700 "$identity_dir"

# The realm's public keys answer once the stand-in is up.
identity_url="$(awk -F'"' '
  /^\[/ { table = tolower($0) }
  table ~ /^\[keycloak\]/ && /^[[:space:]]*endpoint[[:space:]]*=/ { endpoint = $2 }
  table ~ /^\[keycloak\]/ && /^[[:space:]]*realm[[:space:]]*=/ { realm = $2 }
  END { print endpoint "/realms/" realm "/protocol/openid-connect/certs" }' "$identity_config")"

identity_up() { curl -fsS -o /dev/null --max-time 2 "$identity_url" 2>/dev/null; }
# True when the recorded pid is still our stand-in (not a recycled pid).
identity_running() {
  [ -f "$identity_pid" ] && grep -qs "tools/identity/server.js" "/proc/$(cat "$identity_pid")/cmdline"
}
# True when the stand-in's code changed after it was started: it is replaced.
identity_stale() {
  [ "$root/tools/identity/server.js" -nt "$identity_pid" ] || [ "$root/tools/identity/toml.js" -nt "$identity_pid" ]
}

if ! { identity_running && identity_up && ! identity_stale; }; then
  if identity_running; then
    kill "$(cat "$identity_pid")" 2>/dev/null || true
    for _ in $(seq 1 50); do identity_running || break; sleep 0.1; done
  fi
  setsid node "$root/tools/identity/server.js" --config "$identity_config" \
    --state "$identity_dir/state.json" >>"$identity_dir/server.log" 2>&1 < /dev/null &
  echo $! > "$identity_pid"
  for _ in $(seq 1 100); do
    identity_up && break
    identity_running || { echo "stack: identity stand-in failed, see $identity_dir/server.log" >&2; exit 1; }
    sleep 0.2
  done
  identity_up || { echo "stack: identity stand-in does not answer at $identity_url" >&2; exit 1; }
fi
echo "stack: identity stand-in at ${identity_url%/protocol/*}"
