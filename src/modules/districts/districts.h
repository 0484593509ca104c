// Districts: reference data with the five standard endpoints in their plainest form.
#pragma once

#include "modules/districts/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace districts {

using DistrictsService = resource::Crud<Districts, DistrictsResponse>;

class DistrictsModule : public resource::CrudModule<DistrictsService, Districts> {
 public:
  explicit DistrictsModule(resource::Context& ctx) : CrudModule(ctx, resource::Variant{.ordered = false}) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace districts
