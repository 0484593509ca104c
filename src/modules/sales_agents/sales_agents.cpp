/*
 * Serves the sales agent endpoints and turns the stored agent_type text back into a list for
 * replies. The reads are public, and the create and update go through form routes. The conversion
 * never fails a reply over text it cannot parse: the list is simply left unset.
 */
#include "modules/sales_agents/sales_agents.h"

#include "modules/catalogue/routes.h"

namespace sales_agents {

AgentTypes AgentTypes::From(const SalesAgents& row, const std::string&) {
  if (!row.agent_type || row.agent_type->empty()) return {};
  // The optional must hold a vector before Decode, which fills it through a dereference. Stored
  // text `[]` therefore gives an empty list, not an unset one.
  AgentTypes types{.agent_type = std::vector<std::string>()};
  try {
    records::Decode(api::ParseJsonBody(*row.agent_type), *types.agent_type, "agent_type");
  } catch (const std::exception&) {
    // Returns a fresh value, so entries decoded before the failure are not kept.
    return {};
  }
  return types;
}

void SalesAgentsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/sales-agents");
  g.Get("/",
        api::ListRoute<SalesAgentsQueryRequestContext>(service, "SalesAgents list successfully retrieved"))
      .Public();
  g.Get("/viewer/:filename", catalogue::ViewerRoute(service)).Public();
  g.Get("/:id", api::ShowRoute(service, "SalesAgent successfully retrieved")).Public();
  g.Post("/", catalogue::FormCreateRoute<SalesAgentsCreateRequest>(service, "SalesAgent successfully created",
                                                                   {{"name", "Name is required"}}))
      .Staff();
  g.Put("/:id",
        catalogue::FormUpdateRoute<SalesAgentsUpdateRequest>(service, "SalesAgent successfully updated"))
      .Staff();
  g.Put("/:id/approve", catalogue::ApproveRoute(service, "SalesAgent successfully approved"));
  g.Put("/:id/reject", catalogue::RejectRoute(service, "SalesAgent successfully rejected"));
  g.Put("/:id/comment", catalogue::CommentRoute(service, "Komentar berhasil disimpan"));
  g.Delete("/:id", api::DeleteRoute(service, "SalesAgent successfully deleted")).Staff();
}

}  // namespace sales_agents
