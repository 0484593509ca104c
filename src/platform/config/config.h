// The process configuration: one TOML file read once at start.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace config {

struct AppConfig {
  std::string name;
  std::string host;
  std::string domain;
  std::string port;
  std::string external_port;
  bool print_routes = false;
  bool prefork = false;
  bool production = false;
  int64_t idle_timeout = 0;  // seconds
  int64_t body_limit = 0;    // bytes; 0 means 4 MiB
  int64_t write_timeout = 30;  // seconds a client may take to read a reply (or one chunk of it)
  // Threads that serve connections; 0: one per core. Several processes on one machine share its
  // cores: give each its share.
  int64_t io_threads = 0;
  int64_t queue_limit = 1024;  // requests each I/O thread handles at once before overload answers 503
  // What one client address may hold at once: open connections, and request-body bytes being
  // read or handled; past either, 503 with Retry-After. 0: no bound.
  int64_t client_connections = 512;
  int64_t client_body_bytes = 256 * 1024 * 1024;
  std::string frontend_base_url;
  // Proxies whose forwarding headers name the client (addresses or networks, separated by
  // commas or spaces); empty: every client is the connection's peer.
  std::string trusted_proxies;
  std::string pareto_key;
  // Seconds a shared cache (a CDN) may keep the public's replies to public reads
  // (Cache-Control: public, max-age); 0 sends no such header.
  int64_t public_max_age = 0;
};

struct PostgresConfig {
  std::string dsn;
  std::string log_mode;
  bool migrate = false;
  bool seed = false;
  // Milliseconds a statement may run before the server cancels it (answered 503); 0: no limit.
  // Migration's schema changes and backfills run without it.
  int64_t statement_timeout_ms = 5000;
  // Statements each connection keeps prepared at most, the least recently used given up first.
  int64_t prepared_statements = 256;
};

// Minimum log level: -1 trace .. 5 panic, 7 disabled.
struct LoggerConfig {
  std::string time_format;
  int level = 0;
  bool prettier = false;
};

struct CompressConfig {
  bool enable = false;
  int64_t level = 0;
};
struct ToggleConfig {
  bool enable = false;
};
struct MonitorConfig {
  bool enable = false;
  std::string path;
};
// The metrics endpoint for a monitoring system to scrape.
struct MetricsConfig {
  std::string path = "/metrics";  // empty: no endpoint
  // Who may read it: addresses and networks (IPv4 and IPv6), matched against the client's
  // address as resolved behind trusted proxies.
  std::vector<std::string> allow = {"127.0.0.1/8", "::1"};
};
struct CorsConfig {
  bool enable = false;
  std::string allow_origins;
};
struct LimiterConfig {
  bool enable = false;
  int64_t max = 0;
  int64_t expiration_seconds = 0;
};
struct CsrfConfig {
  bool enable = false;
  std::string cookie_name;
  std::string cookie_same_site;
  bool cookie_secure = false;
  bool cookie_session_only = false;
  bool cookie_http_only = false;
};
struct AuditTrailsConfig {
  bool enable = false;
  int64_t retention = 0;       // days a row is kept; 0 keeps rows for ever
  int64_t queue_size = 0;      // rows waiting for the writer at most; 0: 50000
  int64_t batch_size = 0;      // rows per INSERT at most; 0: 500
  int64_t flush_interval = 0;  // milliseconds between writes of a partial batch; 0: 1000
};
struct MiddlewareConfig {
  CompressConfig compress;
  ToggleConfig recover;
  MonitorConfig monitor;
  MetricsConfig metrics;
  ToggleConfig pprof;
  CorsConfig cors;
  LimiterConfig limiter;
  CsrfConfig csrf;
  AuditTrailsConfig audittrails;
};

struct MinioSettings {
  std::string endpoint;
  std::string access_key_id;
  std::string secret_access_key;
  bool use_ssl = false;
  std::string bucket_name;
  std::string location;
  // Cache-Control on the replies of the viewers of stored files; empty sends none.
  std::string viewer_cache_control;
  // Files larger than this many MiB are sent to the store as multipart uploads.
  int64_t multipart_threshold_mb = 64;
};

struct KeycloakSettings {
  std::string endpoint;
  std::string realm;
  std::string client_id;
  std::string client_secret;
  std::string admin_username;
  std::string admin_password;
  std::string group;
};

struct SmtpSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from_address;
  std::string from_name;
  // CA bundle that issued the mail server's certificate when the system does not trust it
  // (a relative path is taken from the project root); empty: the system's trust store.
  std::string ca_file;
};

// The access rules of the routes.
struct AuthConfig {
  // Enforce each route's rule (public, staff, admin); false leaves every route open.
  bool enforce = true;
  // Sign-in with a password: tries are counted as they start, per client address and per
  // username; past this many within the window, each further try waits (1 s, doubling, at most
  // the window). The username's count holds back only addresses that failed on it themselves.
  int64_t signin_failures = 5;
  int64_t signin_window = 900;  // seconds
  // One-time codes and password links one client address may ask for per hour.
  int64_t codes_per_address = 20;
  // Staff (not administrators) change, delete and publish only the records they created.
  bool own_records_only = false;
  // Nobody decides (approves, rejects, publishes, reviews) on work they wrote themselves.
  bool no_self_approval = false;
};

// Pictures served by the viewers: the widths their variants are cut to, and what is done to them.
struct MediaConfig {
  // The widths a variant may have, ascending; an asked width rounds up to the next of them (the
  // largest past it), so clients cannot make variants without bound.
  std::vector<int64_t> variant_widths{320, 640, 960, 1280, 1920};
  // Pictures whose header names more pixels than this are served as they are, never decoded.
  int64_t max_pixels = 50'000'000;
  // Picture uploads are stored upright and without metadata (EXIF, GPS, XMP), same format and size.
  bool strip_metadata_on_upload = false;
};

// Article search (GET /articles?q=).
struct SearchConfig {
  // Ranked ids of searches kept in the process until the articles change, in all (4 bytes each);
  // 0 or below keeps none, and every search ranks its matches anew.
  int64_t cache_ids = 1'000'000;
};

// Jobs of the application's scheduler, each off unless switched on.
struct SchedulerConfig {
  // Every minute, publish the active articles whose publishing date has passed.
  bool publish_due = false;
};

// The store several server processes share (limits, upload progress, sign-in counters).
struct RedisConfig {
  // redis://[[user]:password@]host[:port][/db]; empty: each process counts alone.
  std::string url;
  // How long one exchange may take before the store counts as unreachable, in milliseconds.
  int64_t timeout_ms = 500;
};

struct Config {
  AppConfig app;
  RedisConfig redis;
  PostgresConfig db_postgres;
  LoggerConfig logger;
  MiddlewareConfig middleware;
  MinioSettings minio;
  KeycloakSettings keycloak;
  SmtpSettings smtp;
  SchedulerConfig scheduler;
  AuthConfig auth;
  MediaConfig media;
  SearchConfig search;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes TOML text. Tables and keys match exactly first, otherwise without regard to case;
// unknown keys are ignored; a value of the wrong type throws ConfigError. `partial` receives
// whatever was decoded before a failure.
Config DecodeConfig(std::string_view toml_text, Config* partial = nullptr);

// Reads <source root>/config/toml/<name>.toml. The root is fixed when the program is built.
Config ParseConfig(const std::string& name, Config* partial = nullptr);
// Reads the configuration file at `path`.
Config ParseConfigFile(const std::string& path, Config* partial = nullptr);

// The path ParseConfig reads for `name`.
std::string ConfigPath(const std::string& name);

// The environment variable that names another configuration file for the server.
inline constexpr const char* kConfigFileEnv = "DEALER_CONFIG";
// The server's configuration file: the one DEALER_CONFIG names, else ConfigPath("config").
std::string ServerConfigPath();

// Splits at the last ':' when it is not the first character; otherwise the whole text is
// the host and the port is empty.
std::pair<std::string, std::string> ParseAddress(const std::string& raw);

// Parses a level name (any case) or number. Returns false when it is neither.
bool ParseLevel(std::string_view text, int& level);

}  // namespace config
