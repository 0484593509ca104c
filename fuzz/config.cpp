// The TOML configuration: the text decoded as the server reads its file (config::DecodeConfig),
// then the settings taken apart as start-up does: the listen address, the log time layout, the
// PASETO key, the CORS origins and the rate limiter's window.
#include <chrono>

#include "fuzz.h"
#include "modules/users/paseto.h"
#include "platform/config/config.h"
#include "platform/middleware/cors.h"
#include "platform/middleware/limiter.h"

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config partial;
  config::Config cfg;
  try {
    cfg = config::DecodeConfig(text, &partial);
  } catch (const config::ConfigError&) {
    return 0;  // refused with its line; start-up stops there
  }
  config::ParseAddress(cfg.app.port);
  int level = 0;
  config::ParseLevel(std::to_string(cfg.logger.level), level);
  logging::FormatTime(std::chrono::system_clock::now(), cfg.logger.time_format);
  users::paseto::ParseHexKey(cfg.app.pareto_key);
  middleware::Cors cors(cfg.middleware.cors.allow_origins);
  cors.Allowed("http://localhost:3000");
  middleware::RateLimiter limiter(cfg.middleware.limiter.max, cfg.middleware.limiter.expiration_seconds);
  // A steady clock reads whole seconds since boot: days, at most years.
  const int64_t now = 100000;
  for (int i = 0; i < 3; ++i) limiter.Hit("127.0.0.1", now + i);
  return 0;
}
