// Provinces: reference data with the five standard endpoints in their plainest form.
#pragma once

#include "modules/provinces/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace provinces {

using ProvincesService = resource::Crud<Provinces, ProvincesResponse, ProvincesResponseMapper>;

class ProvincesModule : public resource::Module {
 public:
  explicit ProvincesModule(resource::Context& ctx) : service(ctx.db, resource::Variant{.ordered = false}) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<Provinces>()}; }

  ProvincesService service;
};

}  // namespace provinces
