#include "app/modules.h"

namespace app {

Modules::Modules(db::Database& db, logging::Logger log) : provinces(db, log) {}

void Modules::RegisterRoutes(http::Router& router) {
  provinces.RegisterRoutes(router);
}

}  // namespace app
