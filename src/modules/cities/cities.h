// Cities: reference data with the five standard endpoints in their plainest form.
#pragma once

#include "modules/cities/records.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace cities {

using CitiesService = resource::Crud<Cities, CitiesResponse>;

class CitiesModule : public resource::CrudModule<CitiesService, Cities> {
 public:
  explicit CitiesModule(resource::Context& ctx) : CrudModule(ctx, resource::Variant{.ordered = false}) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace cities
