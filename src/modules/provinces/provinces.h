// Provinces: reference data with the five standard endpoints in their plainest form.
#pragma once

#include "modules/provinces/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace provinces {

using ProvincesService = resource::Crud<Provinces, ProvincesResponse>;

class ProvincesModule : public resource::CrudModule<ProvincesService, Provinces> {
 public:
  explicit ProvincesModule(resource::Context& ctx) : CrudModule(ctx, resource::Variant{.ordered = false}) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace provinces
