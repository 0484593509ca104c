// One module group per resource, built once in the order of the composition.
#pragma once

#include "modules/cities/cities.h"
#include "modules/custom_static_pages/custom_static_pages.h"
#include "modules/districts/districts.h"
#include "modules/feedbacks/feedbacks.h"
#include "modules/provinces/provinces.h"
#include "modules/user_levels/user_levels.h"
#include "modules/users/users.h"
#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/http/router.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/mail/mail.h"

namespace app {

struct Modules {
  Modules(db::Database& db, logging::Logger log, const identity::KeycloakConfig& keycloak,
          const mail::SmtpConfig& smtp, const config::Config& cfg);

  // Registers every route group in its fixed order; routes match in registration order.
  void RegisterRoutes(http::Router& router);

  cities::CitiesModule cities;
  custom_static_pages::CustomStaticPagesModule custom_static_pages;
  districts::DistrictsModule districts;
  feedbacks::FeedbacksModule feedbacks;
  provinces::ProvincesModule provinces;
  user_levels::UserLevelsModule user_levels;
  users::UsersModule users;
};

}  // namespace app
