// Clients: the five standard endpoints keyed by UUID, with a name filter, ordering and soft
// delete; the creator is always the calling user.
#pragma once

#include <string>
#include <string_view>

#include "modules/clients/records.h"
#include "modules/users/users.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace clients {

class ClientsRepository : public resource::Repository<Clients> {
 public:
  explicit ClientsRepository(db::Database& db) : Repository(db, {.soft_delete = true}), db_(db) {}

  // By UUID (canonical text), active or not; NotFound when missing.
  Clients FindOne(const std::string& id) const {
    return Table().Query().Where("id = ?", id).First();
  }
  // The standard update: name, created_by_id when given, and updated_at; a missing id changes
  // nothing.
  void Update(const std::string& id, const Clients& row) const;
  // Soft delete: the row must exist; only is_active changes.
  void Delete(const std::string& id) const;

 private:
  db::Database& db_;
};

class ClientsService : public resource::Crud<Clients, ClientsResponse, &records::ReplyOf<ClientsResponse>,
                                             resource::Created::kStoredRow, ClientsRepository> {
 public:
  ClientsService(db::Database& db, logging::Logger log) : Crud(db), log_(log) {}

  ClientsResponse Show(const std::string& id) const {
    return records::ReplyOf<ClientsResponse>(Repository().FindOne(id));
  }
  // Stores a client created by the calling user; refused before any write when the
  // request's bearer names nobody.
  Clients Save(const ClientsCreateRequest& request, const api::Bearer& bearer) const;
  void Update(const std::string& id, const ClientsUpdateRequest& request) const {
    Repository().Update(id, request.ToEntity());
  }
  void Delete(const std::string& id) const { Repository().Delete(id); }

 private:
  logging::Logger log_;
};

class ClientsModule : public resource::CrudModule<ClientsService, Clients> {
 public:
  explicit ClientsModule(resource::Context& ctx)
      : CrudModule(ctx, ctx.log) {}
  void Routes(api::Routes& routes) override;
};

}  // namespace clients
