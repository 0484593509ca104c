/*
 * Implements what clients do beyond the shared CRUD code: a narrow update, a soft delete and a
 * create that stamps the caller. Handlers parse the path id and body first and then call the
 * service, which passes updates and deletes on to the repository. Rows are keyed by a UUID made
 * here rather than by a database serial.
 */
#include "modules/clients/clients.h"

#include "platform/api/routes.h"
#include "platform/middleware/session.h"

namespace clients {
namespace {

// Writes the name and the time only, so the creator set by Save is not changed by an update.
constexpr std::string_view kUpdateName =
    "UPDATE clients SET name = $1, updated_at = now() WHERE id = $2";
constexpr std::string_view kDeactivate = "UPDATE clients SET is_active = false WHERE id = $1";

}  // namespace

void ClientsRepository::Update(const std::string& id, const Clients& row) const {
  db_.Exec(kUpdateName, db::MakeParams(row.name, id));
}

// FindOne is called for its NotFound error: without it, an UPDATE that matches no row would pass
// as a successful delete.
void ClientsRepository::Delete(const std::string& id) const {
  FindOne(id);
  db_.Exec(kDeactivate, db::MakeParams(id));
}

// The caller's id is set after ToEntity, so it overrides whatever the request put there. The UUID
// is set before Create, so the returned row already has its key.
Clients ClientsService::Save(const ClientsCreateRequest& request, const api::Bearer& bearer) const {
  Clients row = request.ToEntity();
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  if (!caller)
    throw base::InvalidInput("Invalid token: a client is created by a signed-in user, and the "
                     "Authorization header names none");
  row.created_by_id = caller->id;
  row.id = middleware::NewUuid();
  log_.Info().Json("new data", records::ToJson(row)).Msg("");
  Repository().Create(row);
  return row;
}

// The handlers capture this, so the module must outlive the routes registered here.
void ClientsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/clients");
  g.Get("/",
        api::ListRoute<ClientsQueryRequestContext>(service, "Clients list successfully retrieved"))
      .Summary("List active clients").Staff();
  g.Get("/:id",
        [this](http::Ctx& c) {
          const std::string id = api::ParseUuid(c.Param("id"));
          api::Ok(c, "Clients successfully retrieved", records::ToJson(service.Show(id)));
        })
      .Reply<ClientsResponse>()
      .UuidId()
      .Summary("Get a client by id, active or not").Staff();
  g.Post("/", api::CreateRoute<ClientsCreateRequest>(service, "Clients successfully created"))
      .Summary("Create a client; its creator is the calling user, whatever the body says").Admin();
  g.Put("/:id",
        [this](http::Ctx& c) {
          // The id is parsed before the body, so a malformed id is reported first.
          const std::string id = api::ParseUuid(c.Param("id"));
          const auto request = api::ParseAndValidate<ClientsUpdateRequest>(c);
          api::LogRequest(request);
          service.Update(id, request);
          api::Ok(c, "Clients successfully updated");
        })
      .Body<ClientsUpdateRequest>()
      .UuidId()
      .Summary("Update a client's name (its creator stays)")
      .Admin();
  g.Delete("/:id",
           [this](http::Ctx& c) {
             service.Delete(api::ParseUuid(c.Param("id")));
             api::Ok(c, "Clients successfully deleted");
           })
      .UuidId()
      .Summary("Deactivate a client").Admin();
}

}  // namespace clients
