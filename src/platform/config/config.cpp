/*
 * Turns the TOML configuration file into a Config. A path is chosen, the file read whole and
 * parsed by toml++, and Decode then copies the known keys over a Config that starts with its
 * defaults, so an absent key or table leaves the default standing. Syntax errors and values of the
 * wrong type both surface as ConfigError with the line they stand on. When decoding fails, the
 * caller can still get the fields set up to that point through `partial`.
 */
#include "platform/config/config.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace config {
namespace {

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts matter too: std::tolower is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Finds `key` in `table`: the exact spelling first, then any spelling that differs in case.
const toml::node* Find(const toml::table* table, std::string_view key) {
  // A null table finds nothing, so callers can chain lookups and read from absent tables without
  // checking.
  if (table == nullptr) return nullptr;
  if (const toml::node* exact = table->get(key)) return exact;
  // Reached only without an exact match. toml++ keeps keys sorted, so if a file has both "HOST"
  // and "Host" and "host" is asked for, "HOST" wins.
  for (const auto& [k, v] : *table) {
    if (EqualsNoCase(k.str(), key)) return &v;
  }
  return nullptr;
}

// Gives null both when the key is missing and when it holds something other than a table; the
// reads below it then keep their defaults.
const toml::table* FindTable(const toml::table* table, std::string_view key) {
  const toml::node* node = Find(table, key);
  return node ? node->as_table() : nullptr;
}

[[noreturn]] void TypeError(std::string_view key, const toml::node& node, std::string_view want) {
  std::ostringstream out;
  out << "toml: line " << node.source().begin.line << " (" << key << "): cannot decode "
      << node.type() << " into " << want;
  throw ConfigError(out.str());
}

// The Read overloads are chosen by the type of the field passed as `out`. They share one rule: a
// missing key leaves `out` as it was, and a present one must have exactly the wanted type, with no
// conversion between types.
void Read(const toml::table* t, std::string_view key, std::string& out) {
  const toml::node* n = Find(t, key);
  if (!n) return;
  if (!n->is_string()) TypeError(key, *n, "text");
  out = n->as_string()->get();
}
void Read(const toml::table* t, std::string_view key, bool& out) {
  const toml::node* n = Find(t, key);
  if (!n) return;
  if (!n->is_boolean()) TypeError(key, *n, "boolean");
  out = n->as_boolean()->get();
}
// A float is refused even when whole (5.0), and the range is not checked here.
void Read(const toml::table* t, std::string_view key, int64_t& out) {
  const toml::node* n = Find(t, key);
  if (!n) return;
  if (!n->is_integer()) TypeError(key, *n, "integer");
  out = n->as_integer()->get();
}
void Read(const toml::table* t, std::string_view key, std::vector<std::string>& out) {
  const toml::node* n = Find(t, key);
  if (!n) return;
  const toml::array* list = n->as_array();
  if (!list) TypeError(key, *n, "list of texts");
  // Collected aside so that a bad item throws before `out` changes. The list in the file replaces
  // the default rather than adding to it, and an empty list clears it.
  std::vector<std::string> values;
  for (const toml::node& item : *list) {
    if (!item.is_string()) TypeError(key, item, "text");
    values.push_back(item.as_string()->get());
  }
  out = std::move(values);
}

// A list of positive integers, sorted ascending with repeats dropped; an empty list or an entry
// that is no positive integer throws ConfigError.
void ReadPositiveList(const toml::table* t, std::string_view key, std::vector<int64_t>& out) {
  const toml::node* n = Find(t, key);
  if (!n) return;
  const toml::array* items = n->as_array();
  if (!items) TypeError(key, *n, "list of integers");
  std::vector<int64_t> values;
  for (const toml::node& item : *items) {
    if (!item.is_integer()) TypeError(key, item, "integer");
    if (item.as_integer()->get() <= 0) TypeError(key, item, "positive integer");
    values.push_back(item.as_integer()->get());
  }
  if (values.empty()) TypeError(key, *n, "non-empty list");
  // std::unique drops only neighbouring repeats, so the sort has to come first: [640, 320, 640]
  // becomes [320, 640, 640], then [320, 640].
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  out = std::move(values);
}
// Takes a number as it stands, or a text that ParseLevel understands: 2, "2" and "Warn" all give
// 2. Other types and unknown texts end in TypeError.
void ReadLevel(const toml::table* t, std::string_view key, int& out) {
  const toml::node* n = Find(t, key);
  if (!n) return;
  if (n->is_integer()) {
    out = static_cast<int>(n->as_integer()->get());
    return;
  }
  if (n->is_string() && ParseLevel(n->as_string()->get(), out)) return;
  TypeError(key, *n, "level");
}

// Fields are written straight into `c` in the order below, so a throw leaves the earlier ones set
// and the later ones at their defaults: a bad logger level keeps app, redis and postgres but not
// middleware. A new setting needs a field with a default in config.h and a line here; without the
// line its key is silently ignored.
void Decode(const toml::table& root, Config& c) {
  const toml::table* app = FindTable(&root, "app");
  Read(app, "name", c.app.name);
  Read(app, "host", c.app.host);
  Read(app, "domain", c.app.domain);
  Read(app, "port", c.app.port);
  Read(app, "external-port", c.app.external_port);
  Read(app, "print-routes", c.app.print_routes);
  Read(app, "prefork", c.app.prefork);
  Read(app, "production", c.app.production);
  Read(app, "idle-timeout", c.app.idle_timeout);
  Read(app, "body-limit", c.app.body_limit);
  Read(app, "write-timeout", c.app.write_timeout);
  Read(app, "io-threads", c.app.io_threads);
  Read(app, "queue-limit", c.app.queue_limit);
  Read(app, "client-connections", c.app.client_connections);
  Read(app, "client-body-bytes", c.app.client_body_bytes);
  Read(app, "frontend-base-url", c.app.frontend_base_url);
  Read(app, "trusted-proxies", c.app.trusted_proxies);
  Read(app, "pareto-key", c.app.pareto_key);
  Read(app, "public-max-age", c.app.public_max_age);

  const toml::table* redis = FindTable(&root, "redis");
  Read(redis, "url", c.redis.url);
  Read(redis, "timeout-ms", c.redis.timeout_ms);

  // Reads [db.postgres]; if "db" is missing, the outer lookup gets null and gives null.
  const toml::table* pg = FindTable(FindTable(&root, "db"), "postgres");
  Read(pg, "dsn", c.db_postgres.dsn);
  Read(pg, "log-mode", c.db_postgres.log_mode);
  Read(pg, "migrate", c.db_postgres.migrate);
  Read(pg, "seed", c.db_postgres.seed);
  Read(pg, "statement-timeout-ms", c.db_postgres.statement_timeout_ms);
  Read(pg, "prepared-statements", c.db_postgres.prepared_statements);

  const toml::table* logger = FindTable(&root, "logger");
  Read(logger, "time-format", c.logger.time_format);
  ReadLevel(logger, "level", c.logger.level);
  Read(logger, "prettier", c.logger.prettier);

  const toml::table* mw = FindTable(&root, "middleware");
  auto& m = c.middleware;
  const toml::table* compress = FindTable(mw, "compress");
  Read(compress, "enable", m.compress.enable);
  Read(compress, "level", m.compress.level);
  Read(FindTable(mw, "recover"), "enable", m.recover.enable);
  const toml::table* monitor = FindTable(mw, "monitor");
  Read(monitor, "enable", m.monitor.enable);
  Read(monitor, "path", m.monitor.path);
  const toml::table* metrics = FindTable(mw, "metrics");
  Read(metrics, "path", m.metrics.path);
  Read(metrics, "allow", m.metrics.allow);
  Read(FindTable(mw, "pprof"), "enable", m.pprof.enable);
  const toml::table* cors = FindTable(mw, "cors");
  Read(cors, "enable", m.cors.enable);
  Read(cors, "allow-origins", m.cors.allow_origins);
  const toml::table* limiter = FindTable(mw, "limiter");
  Read(limiter, "enable", m.limiter.enable);
  Read(limiter, "max", m.limiter.max);
  // Spelled with an underscore, unlike the hyphenated keys around it. Matching forgives only case,
  // so "expiration-seconds" would be ignored.
  Read(limiter, "expiration_seconds", m.limiter.expiration_seconds);
  const toml::table* csrf = FindTable(mw, "csrf");
  Read(csrf, "enable", m.csrf.enable);
  Read(csrf, "cookie-name", m.csrf.cookie_name);
  Read(csrf, "cookie-same-site", m.csrf.cookie_same_site);
  Read(csrf, "cookie-secure", m.csrf.cookie_secure);
  Read(csrf, "cookie-session-only", m.csrf.cookie_session_only);
  Read(csrf, "cookie-http-only", m.csrf.cookie_http_only);
  const toml::table* audit = FindTable(mw, "audittrails");
  Read(audit, "enable", m.audittrails.enable);
  Read(audit, "retention", m.audittrails.retention);
  Read(audit, "queue-size", m.audittrails.queue_size);
  Read(audit, "batch-size", m.audittrails.batch_size);
  Read(audit, "flush-interval", m.audittrails.flush_interval);

  const toml::table* minio = FindTable(FindTable(&root, "objectstorage"), "miniostorage");
  Read(minio, "endpoint", c.minio.endpoint);
  Read(minio, "access-key-id", c.minio.access_key_id);
  Read(minio, "secret-access-key", c.minio.secret_access_key);
  Read(minio, "use-ssl", c.minio.use_ssl);
  Read(minio, "bucket-name", c.minio.bucket_name);
  Read(minio, "location", c.minio.location);
  Read(minio, "viewer-cache-control", c.minio.viewer_cache_control);
  Read(minio, "multipart-threshold-mb", c.minio.multipart_threshold_mb);

  const toml::table* kc = FindTable(&root, "keycloak");
  Read(kc, "endpoint", c.keycloak.endpoint);
  Read(kc, "realm", c.keycloak.realm);
  Read(kc, "client-id", c.keycloak.client_id);
  Read(kc, "client-secret", c.keycloak.client_secret);
  Read(kc, "admin-username", c.keycloak.admin_username);
  Read(kc, "admin-password", c.keycloak.admin_password);
  Read(kc, "group", c.keycloak.group);

  const toml::table* smtp = FindTable(&root, "smtp");
  Read(smtp, "host", c.smtp.host);
  // An integer here, whereas the port under [app] is text.
  Read(smtp, "port", c.smtp.port);
  Read(smtp, "username", c.smtp.username);
  Read(smtp, "password", c.smtp.password);
  Read(smtp, "from-address", c.smtp.from_address);
  Read(smtp, "from-name", c.smtp.from_name);
  Read(smtp, "ca-file", c.smtp.ca_file);

  const toml::table* media = FindTable(&root, "media");
  // Not the plain list Read: this one also guarantees the ascending, non-empty list that rounding
  // a width up relies on.
  ReadPositiveList(media, "variant-widths", c.media.variant_widths);
  Read(media, "max-pixels", c.media.max_pixels);
  Read(media, "strip-metadata-on-upload", c.media.strip_metadata_on_upload);

  Read(FindTable(&root, "search"), "cache-ids", c.search.cache_ids);

  Read(FindTable(&root, "scheduler"), "publish-due", c.scheduler.publish_due);
  const toml::table* auth = FindTable(&root, "auth");
  Read(auth, "enforce", c.auth.enforce);
  Read(auth, "signin-failures", c.auth.signin_failures);
  Read(auth, "signin-window", c.auth.signin_window);
  Read(auth, "codes-per-address", c.auth.codes_per_address);
  Read(auth, "own-records-only", c.auth.own_records_only);
  Read(auth, "no-self-approval", c.auth.no_self_approval);
}

}  // namespace

// Tries the names first, then a whole decimal number, and writes `level` only on success. "INFO"
// gives 1 and "-1" gives -1.
bool ParseLevel(std::string_view text, int& level) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"trace", -1}, {"debug", 0}, {"info", 1},  {"warn", 2},
      {"error", 3},  {"fatal", 4}, {"panic", 5}, {"disabled", 7}};
  for (const auto& [name, value] : kLevels) {
    if (EqualsNoCase(text, name)) {
      level = value;
      return true;
    }
  }
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // `ptr != end` refuses trailing characters, so "2x" fails although from_chars reads the 2;
  // spaces or a plus sign in front fail as well.
  if (ec != std::errc() || ptr != end || text.empty()) return false;
  level = value;
  return true;
}

Config DecodeConfig(std::string_view toml_text, Config* partial) {
  // Declared outside the try so that the handlers can still hand over what was decoded.
  Config c;
  try {
    toml::table root = toml::parse(toml_text);
    Decode(root, c);
  } catch (const toml::parse_error& e) {
    // Parsing failed before Decode ran, so `partial` gets the defaults alone. On success `partial`
    // is not touched.
    if (partial) *partial = c;
    std::ostringstream out;
    out << "toml: line " << e.source().begin.line << ": " << e.description();
    throw ConfigError(out.str());
  } catch (const ConfigError&) {
    if (partial) *partial = c;
    throw;
  }
  return c;
}

std::string ConfigPath(const std::string& name) {
  // lexically_normal tidies the "./" without looking at the disk: with the root /srv/app, "config"
  // gives /srv/app/config/toml/config.toml.
  return (std::filesystem::path(SOURCE_ROOT) / "./config/toml/" / (name + ".toml"))
      .lexically_normal()
      .string();
}

std::string ServerConfigPath() {
  const char* named = std::getenv(kConfigFileEnv);
  // A variable that is set but empty counts as not set.
  return named && *named ? std::string(named) : ConfigPath("config");
}

Config ParseConfig(const std::string& name, Config* partial) { return ParseConfigFile(ConfigPath(name), partial); }

Config ParseConfigFile(const std::string& path, Config* partial) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Nothing was read, so the caller gets the defaults, as after a syntax error.
    if (partial) *partial = Config{};
    throw ConfigError("open " + path + ": no such file or directory");
  }
  std::stringstream buffer;
  // An empty file adds nothing to the buffer, and the empty text decodes to a Config of defaults.
  buffer << in.rdbuf();
  return DecodeConfig(buffer.str(), partial);
}

std::pair<std::string, std::string> ParseAddress(const std::string& raw) {
  // Searching from the end keeps the colons of a bracketed IPv6 address in the host: "[::1]:80"
  // gives "[::1]" and "80". ":8080" stays whole as the host, with an empty port.
  const auto pos = raw.rfind(':');
  if (pos != std::string::npos && pos > 0) return {raw.substr(0, pos), raw.substr(pos + 1)};
  return {raw, ""};
}

}  // namespace config
