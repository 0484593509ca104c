// Cities: reference data with the five standard endpoints in their plainest form.
#pragma once

#include "modules/cities/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace cities {

using CitiesService = resource::Crud<Cities, CitiesResponse, CitiesResponseMapper>;

class CitiesModule : public resource::Module {
 public:
  explicit CitiesModule(resource::Context& ctx) : service(ctx.db, resource::Variant{.ordered = false}) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<Cities>()}; }

  CitiesService service;
};

}  // namespace cities
