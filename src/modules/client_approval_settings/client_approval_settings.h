// Client approval settings: the calling client's row (read with a default, create, update,
// delete), shortcuts that switch approval on and off, the default workflow and the exemption
// lists. Every change is one statement on the columns it changes, so concurrent changes of one
// client's row never erase each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/client_approval_settings/records.h"
#include "platform/db/query.h"
#include "platform/resource/module.h"

namespace client_approval_settings {

class ClientApprovalSettingsRepository {
 public:
  explicit ClientApprovalSettingsRepository(db::Database& db) : db_(db), table_(db) {}

  // The client's row; none when it has none.
  std::optional<ClientApprovalSettings> FindByClientId(const std::string& client_id) const;
  std::optional<ClientApprovalSettings> FindActiveSettings(const std::string& client_id) const;
  // Inserts the client's row; none when the client has one already.
  std::optional<ClientApprovalSettings> Create(const std::string& client_id,
                                               const ClientApprovalSettings& row) const;
  // Writes `values` and updated_at on the client's row and returns it; none when it has none.
  std::optional<ClientApprovalSettings> Update(const std::string& client_id,
                                               std::vector<db::Assignment> values) const;
  // Approval on with this default workflow, auto-publish off, active; a new row when the client
  // has none.
  void Enable(const std::string& client_id, std::optional<int32_t> workflow_id) const;
  // A null client id matches no row.
  void Delete(const db::Param& client_id) const;

  void AddExemptUser(const db::Param& client_id, int32_t id) const;
  void RemoveExemptUser(const db::Param& client_id, int32_t id) const;
  void AddExemptRole(const db::Param& client_id, int32_t id) const;
  void RemoveExemptRole(const db::Param& client_id, int32_t id) const;
  void AddExemptCategory(const db::Param& client_id, int32_t id) const;
  void RemoveExemptCategory(const db::Param& client_id, int32_t id) const;

 private:
  db::Database& db_;
  db::Table<ClientApprovalSettings> table_;
};

// One of the six list changes above.
using ListChange = void (ClientApprovalSettingsRepository::*)(const db::Param&, int32_t) const;

// The outcome of the decision rule; `error` holds a database failure (approval is then
// required).
struct ApprovalDecision {
  bool required = true;
  std::string error;
};

class ClientApprovalSettingsService {
 public:
  explicit ClientApprovalSettingsService(db::Database& db) : repo_(db) {}

  // Routes that need the client fail (500) before any database access without one; delete and
  // the exemption lists run their statement, which then matches nothing.
  using ClientId = std::optional<std::string>;
  ClientApprovalSettingsResponse GetByClientId(const ClientId& client) const;
  ClientApprovalSettingsResponse Create(const ClientId& client,
                                        const CreateClientApprovalSettingsRequest& r) const;
  ClientApprovalSettingsResponse Update(const ClientId& client,
                                        const UpdateClientApprovalSettingsRequest& r) const;
  void Delete(const ClientId& client) const { repo_.Delete(db::ToParam(client)); }
  void ToggleApprovalRequirement(const ClientId& client, bool requires_approval) const;
  void EnableApprovalWithTransition(const ClientId& client,
                                    std::optional<int32_t> workflow_id) const;
  void DisableApprovalWithAutoPublish(const ClientId& client) const;
  void SetDefaultWorkflow(const ClientId& client, std::optional<int32_t> workflow_id) const;
  // Adds an id to, or removes it from, one exemption list in one statement.
  void ManageExemption(ListChange change, const ClientId& client, int32_t id) const {
    (repo_.*change)(db::ToParam(client), id);
  }

  // Whether content needs approval under the client's active settings: not when approval is
  // off, when the user, their level or the category is exempt, or when the content type is
  // listed in skip_approval_for; otherwise (and without active settings) it does.
  ApprovalDecision CheckIfApprovalRequired(const std::string& client_id, int64_t user_id,
                                           int64_t user_level_id, int64_t category_id,
                                           std::string_view content_type) const;

 private:
  // Writes `values` on the client's row; "approval settings not found for this client" when it
  // has none.
  ClientApprovalSettings Change(const ClientId& client, std::vector<db::Assignment> values) const;

  ClientApprovalSettingsRepository repo_;
};

class ClientApprovalSettingsModule : public resource::Module {
 public:
  explicit ClientApprovalSettingsModule(resource::Context& ctx) : service(ctx.db) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() {
    return {&db::SchemaOf<ApprovalWorkflows>(), &db::SchemaOf<ClientApprovalSettings>()};
  }

  ClientApprovalSettingsService service;
};

}  // namespace client_approval_settings
