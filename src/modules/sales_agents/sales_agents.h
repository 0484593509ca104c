// Sales agents: the dealer's staff shown on the site with their picture and the kinds of work
// they do, approved by an administrator.
#pragma once

#include "modules/catalogue/catalogue.h"
#include "modules/sales_agents/records.h"

namespace sales_agents {

class SalesAgentsModule : public catalogue::Module<catalogue::Service<SalesAgents, SalesAgentsResponse>> {
 public:
  using Module::Module;
  void Routes(api::Routes& routes) override;
};

}  // namespace sales_agents
