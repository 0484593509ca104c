#include "app/modules.h"

namespace app {

Modules::Modules(db::Database& db, logging::Logger log, const identity::KeycloakConfig& keycloak,
                 const mail::SmtpConfig& smtp, const config::Config& cfg)
    : cities(db, log),
      custom_static_pages(db, log),
      districts(db, log),
      feedbacks(db, log),
      provinces(db, log),
      user_levels(db, log),
      users(db, user_levels.repository, keycloak, smtp, cfg, log) {}

void Modules::RegisterRoutes(http::Router& router) {
  cities.RegisterRoutes(router);
  custom_static_pages.RegisterRoutes(router);
  districts.RegisterRoutes(router);
  feedbacks.RegisterRoutes(router);
  provinces.RegisterRoutes(router);
  user_levels.RegisterRoutes(router);
  users.RegisterRoutes(router);
}

}  // namespace app
