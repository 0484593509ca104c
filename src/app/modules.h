// One module group per resource, built once in the order of the composition.
#pragma once

#include "modules/provinces/provinces.h"
#include "platform/db/database.h"
#include "platform/http/router.h"
#include "platform/log/logger.h"

namespace app {

struct Modules {
  Modules(db::Database& db, logging::Logger log);

  // Registers every route group in its fixed order; routes match in registration order.
  void RegisterRoutes(http::Router& router);

  provinces::ProvincesModule provinces;
};

}  // namespace app
