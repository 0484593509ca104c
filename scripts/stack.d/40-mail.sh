# Mail peer: maildev (started through tools/mail/maildev.js) with implicit TLS and AUTH on smtp.port of config/toml/config.toml, with
# the [smtp] username and password; its web UI and REST API under http://127.0.0.1:1080/api/
# (GET /api/email lists the mails, e.g. /api/email?to.address=someone@example.com).
# The TLS certificate is issued at set-up by a local CA: $state/mail/ca.pem is what a client
# trusts to verify it. Sourced by scripts/stack with $root and $state set.
mail_dir="$state/mail"
mail_pid="$mail_dir/maildev.pid"
mail_web_port=1080
mkdir -p "$mail_dir/mails"
chmod 755 "$mail_dir"; chmod 700 "$mail_dir/mails"

# One value of the [smtp] table (string or integer).
smtp_setting() {
  awk -v key="$1" '
    /^[[:space:]]*\[/ { table = tolower($0); next }
    table ~ /^[[:space:]]*\[smtp\]/ {
      line = $0
      sub(/^[[:space:]]*/, "", line)
      split(line, kv, "=")
      name = kv[1]; gsub(/[[:space:]]/, "", name)
      if (tolower(name) != key) next
      value = substr(line, index(line, "=") + 1)
      sub(/^[[:space:]]*/, "", value)
      if (value ~ /^"/) { value = substr(value, 2); sub(/".*$/, "", value) } else { sub(/[[:space:]#].*$/, "", value) }
      print value; exit
    }' "$root/config/toml/config.toml"
}
mail_smtp_port="$(smtp_setting port)"

# A local CA and a certificate for 127.0.0.1/localhost signed by it, made once.
# shellcheck source=scripts/lib/local-ca.sh
source "$root/scripts/lib/local-ca.sh"
local_certificate "$mail_dir"

mail_up() {
  curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$mail_web_port/api/healthz" 2>/dev/null &&
    openssl s_client -connect "127.0.0.1:$mail_smtp_port" -CAfile "$mail_dir/ca.pem" -verify_return_error \
      </dev/null >/dev/null 2>&1
}
# True when the recorded pid is still our maildev (not a recycled pid).
mail_running() {
  [ -f "$mail_pid" ] && grep -qs "tools/mail/maildev.js" "/proc/$(cat "$mail_pid")/cmdline"
}

if ! { mail_running && mail_up; }; then
  if mail_running; then
    kill "$(cat "$mail_pid")" 2>/dev/null || true
    sleep 1
  fi
  # The account goes through the environment, not the command line.
  MAILDEV_INCOMING_USER="$(smtp_setting username)" MAILDEV_INCOMING_PASS="$(smtp_setting password)" \
    setsid node "$root/tools/mail/maildev.js" \
    --ip 127.0.0.1 --smtp "$mail_smtp_port" --web-ip 127.0.0.1 --web "$mail_web_port" --base-pathname /api \
    --incoming-secure --incoming-cert "$mail_dir/server.pem" --incoming-key "$mail_dir/server.key" \
    --mail-directory "$mail_dir/mails" >>"$mail_dir/maildev.log" 2>&1 < /dev/null &
  echo $! > "$mail_pid"
  for _ in $(seq 1 100); do
    mail_up && break
    mail_running || { echo "stack: maildev failed, see $mail_dir/maildev.log" >&2; exit 1; }
    sleep 0.2
  done
  mail_up || { echo "stack: maildev does not answer on port $mail_smtp_port" >&2; exit 1; }
fi
echo "stack: maildev SMTPS on 127.0.0.1:$mail_smtp_port, mails at http://127.0.0.1:$mail_web_port/api/email"
