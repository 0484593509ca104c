/*
 * Keeps one row of approval settings per client and decides whether a piece of content needs
 * approval. Requests enter through the routes at the end, which take the client id from the
 * request, call the service and wrap its result in a reply. The service turns request bodies into
 * a row or a list of column assignments, and the repository runs the SQL. A client without a row
 * is handled by path: reading answers with defaults, enabling inserts the row, and changes that go
 * through Change fail with NotFound. The approval decision is not served by a route here and falls
 * back to requiring approval.
 */
#include "modules/client_approval_settings/client_approval_settings.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <chrono>
#include <limits>

#include "platform/api/routes.h"
#include "platform/middleware/middleware.h"

namespace client_approval_settings {
namespace {

namespace json = boost::json;

// Used where Update assembles its SQL at run time; the fixed statements spell the table name out,
// so a rename has to touch both.
constexpr std::string_view kTable = "client_approval_settings";

// One upsert covers clients with and without a row. ON CONFLICT needs a unique index on client_id,
// which is also what limits a client to one row. EXCLUDED is the row that failed to insert, so a
// null $2 clears a stored default workflow. The exemption lists are not named: an existing row
// keeps them and a new row gets the column defaults.
constexpr std::string_view kEnable =
    "INSERT INTO client_approval_settings (client_id, requires_approval, default_workflow_id, "
    "auto_publish_articles, is_active) VALUES ($1, true, $2, false, true) "
    "ON CONFLICT (client_id) DO UPDATE SET requires_approval = true, "
    "default_workflow_id = EXCLUDED.default_workflow_id, auto_publish_articles = false, "
    "is_active = true, updated_at = now()";
constexpr std::string_view kDelete = "DELETE FROM client_approval_settings WHERE client_id = $1";
// array_append does not look for duplicates: adding 7 to {7} stores {7,7}. On a null array it
// yields a list with just the new id.
constexpr std::string_view kAddExemptUser =
    "UPDATE client_approval_settings SET approval_exempt_users = "
    "array_append(approval_exempt_users, $2), "
    "updated_at = now() WHERE client_id = $1";
// array_remove drops every match, so {7,7,9} without 7 becomes {9} and repeated adds are undone by
// one remove. An id that is not listed leaves the array as it was, though updated_at still moves.
constexpr std::string_view kRemoveExemptUser =
    "UPDATE client_approval_settings SET approval_exempt_users = "
    "array_remove(approval_exempt_users, $2), "
    "updated_at = now() WHERE client_id = $1";
constexpr std::string_view kAddExemptRole =
    "UPDATE client_approval_settings SET approval_exempt_roles = "
    "array_append(approval_exempt_roles, $2), "
    "updated_at = now() WHERE client_id = $1";
constexpr std::string_view kRemoveExemptRole =
    "UPDATE client_approval_settings SET approval_exempt_roles = "
    "array_remove(approval_exempt_roles, $2), "
    "updated_at = now() WHERE client_id = $1";
constexpr std::string_view kAddExemptCategory =
    "UPDATE client_approval_settings SET approval_exempt_categories = "
    "array_append(approval_exempt_categories, $2), updated_at = now() WHERE client_id = $1";
constexpr std::string_view kRemoveExemptCategory =
    "UPDATE client_approval_settings SET approval_exempt_categories = "
    "array_remove(approval_exempt_categories, $2), updated_at = now() WHERE client_id = $1";

// The zero time of the default record: 0001-01-01T00:00:00Z.
const records::Timestamp kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// Guards the service methods that cannot work without a client. The result refers into the
// argument, so it is valid only as long as the caller's optional lives.
const std::string& Require(const ClientApprovalSettingsService::ClientId& client) {
  if (!client) throw base::InvalidInput("client id is required: the request names no client");
  return *client;
}

// Keeps "not given" apart from "given but empty": no list stays nullopt, which Set then skips,
// while an empty list becomes the JSON array [] and is written.
std::optional<json::value> JsonList(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return std::nullopt;
  json::array out;
  for (const std::string& t : *texts) out.emplace_back(t);
  return json::value(std::move(out));
}

// Writes the column when the request carries the key.
template <class M>
void Set(std::vector<db::Assignment>& values, std::string_view column,
         const std::optional<M>& value) {
  // An absent value adds no assignment, so the column keeps what it holds. This is what makes
  // Update a partial change.
  if (value) values.push_back({std::string(column), db::ToParam(*value)});
}

// The request-local client id in canonical text.
ClientApprovalSettingsService::ClientId ClientOf(const http::Ctx& c) {
  // A request without a client passes on as nullopt, leaving the choice to the service: methods
  // using Require throw, while delete and the exemption lists bind a null.
  const auto id = middleware::GetClientID(c);
  if (!id) return std::nullopt;
  return boost::uuids::to_string(*id);
}

// Takes the defaultWorkflowId key out of the reply when no workflow is set, so a reader of the
// reply must test for the key itself. The other fields stay as records::ToJson wrote them.
json::object SettingsJson(const ClientApprovalSettingsResponse& r) {
  json::object out = records::ToJson(r);
  if (!r.row.default_workflow_id) out.erase("defaultWorkflowId");
  return out;
}

// One exemption list's route.
struct Exemption {
  std::string_view path;
  // Must equal the last placeholder in path, because the handler looks the id up under this name.
  std::string_view param;
  std::string_view noun;  // in messages: "User successfully ...", "Invalid user ID format"
  // Pointers to repository members, so one handler can serve all the lists and ManageExemption can
  // apply whichever it is given.
  ListChange add;
  ListChange remove;
};

// The route handlers keep references to these entries after Routes has returned, so the table must
// have static storage; a local array would leave them dangling. A new exemption list needs an
// entry here plus its two repository methods.
const Exemption kExemptions[] = {
    {"/exempt-users/:action/:user_id", "user_id", "User",
     &ClientApprovalSettingsRepository::AddExemptUser,
     &ClientApprovalSettingsRepository::RemoveExemptUser},
    {"/exempt-roles/:action/:role_id", "role_id", "Role",
     &ClientApprovalSettingsRepository::AddExemptRole,
     &ClientApprovalSettingsRepository::RemoveExemptRole},
    {"/exempt-categories/:action/:category_id", "category_id", "Category",
     &ClientApprovalSettingsRepository::AddExemptCategory,
     &ClientApprovalSettingsRepository::RemoveExemptCategory},
};

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which a plain char can hold. Used to turn a noun such as "User" into the "user" of error texts.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// ---- repository ---------------------------------------------------------------------------

std::optional<ClientApprovalSettings> ClientApprovalSettingsRepository::FindByClientId(
    const std::string& client_id) const {
  auto rows = table_.Query().Where("client_id = ?", client_id).OrderBy("id", false).Limit(1).Find();
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// A row with is_active false is treated like no row at all, so the caller cannot tell a
// deactivated client from one that was never set up.
std::optional<ClientApprovalSettings> ClientApprovalSettingsRepository::FindActiveSettings(
    const std::string& client_id) const {
  auto rows = table_.Query()
                  .Where("client_id = ? AND is_active = ?", client_id, true)
                  .OrderBy("id", false)
                  .Limit(1)
                  .Find();
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<ClientApprovalSettings> ClientApprovalSettingsRepository::Create(
    const std::string& client_id, const ClientApprovalSettings& row) const {
  // Built once, on the first call, since the column list comes from db::SelectList and is not a
  // compile-time constant. Placeholders $1 to $10 follow the column order, so a new column must be
  // added at the same position in the columns, the placeholders and the parameters below.
  static const std::string sql =
      "INSERT INTO client_approval_settings (client_id, requires_approval, default_workflow_id, "
      "auto_publish_articles, approval_exempt_users, approval_exempt_roles, "
      "approval_exempt_categories, "
      "require_approval_for, skip_approval_for, is_active) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
      "$9, $10) "
      "ON CONFLICT (client_id) DO NOTHING RETURNING " +
      db::SelectList<ClientApprovalSettings>();
  auto rows = db::ReadRows<ClientApprovalSettings>(db_.Exec(
      sql, db::MakeParams(client_id, row.requires_approval, row.default_workflow_id,
                          row.auto_publish_articles, row.approval_exempt_users,
                          row.approval_exempt_roles, row.approval_exempt_categories,
                          row.require_approval_for, row.skip_approval_for, row.is_active)));
  // DO NOTHING makes RETURNING yield no row on a conflict, so an empty result means the client
  // already had settings. Of two simultaneous creates one gets its row back and the other gets
  // nullopt, without a prior lookup.
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Builds the SET list from the assignments and numbers the placeholders as it goes. For
// requires_approval and is_active it sets the first to $1, the second to $2 and updated_at to
// now(), with client_id compared to $3. Column names become part of the SQL text, while values
// travel as parameters.
std::optional<ClientApprovalSettings> ClientApprovalSettingsRepository::Update(
    const std::string& client_id, std::vector<db::Assignment> values) const {
  std::string sets;
  db::Params params;
  for (auto& a : values) {
    // The value is pushed before the placeholder is written, so params.size() is already its
    // number, as placeholders count from 1.
    params.push_back(std::move(a.value));
    sets += db::Quote(a.column) + " = $" + std::to_string(params.size()) + ", ";
  }
  // The client id goes in last and so takes the highest number. Each assignment ends in a comma,
  // which the fixed updated_at term completes; with no assignments at all the statement is still
  // valid and only moves updated_at.
  params.push_back(client_id);
  auto rows = db::ReadRows<ClientApprovalSettings>(db_.Exec(
      "UPDATE " + db::Quote(kTable) + " SET " + sets +
          "\"updated_at\" = now() WHERE \"client_id\" = $" + std::to_string(params.size()) +
          " RETURNING " + db::SelectList<ClientApprovalSettings>(),
      params));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void ClientApprovalSettingsRepository::Enable(const std::string& client_id,
                                              std::optional<int32_t> workflow_id) const {
  db_.Exec(kEnable, db::MakeParams(client_id, workflow_id));
}

void ClientApprovalSettingsRepository::Delete(const db::Param& client_id) const {
  db_.Exec(kDelete, {client_id});
}

// A plain UPDATE that never creates a row: for a client without settings, or a null client id, it
// changes nothing and reports nothing. The other five list methods work the same way.
void ClientApprovalSettingsRepository::AddExemptUser(const db::Param& client_id, int32_t id) const {
  db_.Exec(kAddExemptUser, {client_id, db::ToParam(id)});
}
void ClientApprovalSettingsRepository::RemoveExemptUser(const db::Param& client_id,
                                                        int32_t id) const {
  db_.Exec(kRemoveExemptUser, {client_id, db::ToParam(id)});
}
void ClientApprovalSettingsRepository::AddExemptRole(const db::Param& client_id, int32_t id) const {
  db_.Exec(kAddExemptRole, {client_id, db::ToParam(id)});
}
void ClientApprovalSettingsRepository::RemoveExemptRole(const db::Param& client_id,
                                                        int32_t id) const {
  db_.Exec(kRemoveExemptRole, {client_id, db::ToParam(id)});
}
void ClientApprovalSettingsRepository::AddExemptCategory(const db::Param& client_id,
                                                         int32_t id) const {
  db_.Exec(kAddExemptCategory, {client_id, db::ToParam(id)});
}
void ClientApprovalSettingsRepository::RemoveExemptCategory(const db::Param& client_id,
                                                            int32_t id) const {
  db_.Exec(kRemoveExemptCategory, {client_id, db::ToParam(id)});
}

// ---- service ------------------------------------------------------------------------------

ClientApprovalSettingsResponse ClientApprovalSettingsService::GetByClientId(
    const ClientId& client) const {
  const std::string& id = Require(client);
  if (auto row = repo_.FindByClientId(id)) return records::ReplyOf<ClientApprovalSettingsResponse>(*row);
  // The defaults are only returned, never stored. Id 0 and the zero times show that no row stands
  // behind them, and default_workflow_id is left unset, so SettingsJson drops its key. The lists
  // are empty rather than absent.
  return records::ReplyOf<ClientApprovalSettingsResponse>({.id = 0,
                                                           .client_id = id,
                                                           .requires_approval = true,
                                                           .auto_publish_articles = false,
                                                           .approval_exempt_users = std::vector<int32_t>{},
                                                           .approval_exempt_roles = std::vector<int32_t>{},
                                                           .approval_exempt_categories = std::vector<int32_t>{},
                                                           .require_approval_for = json::value(json::array{}),
                                                           .skip_approval_for = json::value(json::array{}),
                                                           .is_active = true,
                                                           .created_at = kZeroTime,
                                                           .updated_at = kZeroTime});
}

ClientApprovalSettingsResponse ClientApprovalSettingsService::Create(
    const ClientId& client, const CreateClientApprovalSettingsRequest& r) const {
  const std::string& id = Require(client);
  // client_id is not filled in here, because the repository takes it as a separate argument and
  // ignores the one in the row.
  const ClientApprovalSettings row{.requires_approval = r.requires_approval,
                                   .default_workflow_id = r.default_workflow_id,
                                   .auto_publish_articles = r.auto_publish_articles,
                                   .approval_exempt_users = r.approval_exempt_users,
                                   .approval_exempt_roles = r.approval_exempt_roles,
                                   .approval_exempt_categories = r.approval_exempt_categories,
                                   .require_approval_for = JsonList(r.require_approval_for),
                                   .skip_approval_for = JsonList(r.skip_approval_for),
                                   .is_active = r.is_active};
  const auto stored = repo_.Create(id, row);
  if (!stored) throw base::Conflict("approval settings already exist for this client");
  return records::ReplyOf<ClientApprovalSettingsResponse>(*stored);
}

ClientApprovalSettingsResponse ClientApprovalSettingsService::Update(
    const ClientId& client, const UpdateClientApprovalSettingsRequest& r) const {
  // Collects only the columns the request carries. A body with requires_approval false and an
  // empty approval_exempt_users gives two assignments: false and an empty list. A body with none
  // of the keys still reaches the row and refreshes updated_at.
  std::vector<db::Assignment> values;
  Set(values, "requires_approval", r.requires_approval);
  Set(values, "default_workflow_id", r.default_workflow_id);
  Set(values, "auto_publish_articles", r.auto_publish_articles);
  Set(values, "approval_exempt_users", r.approval_exempt_users);
  Set(values, "approval_exempt_roles", r.approval_exempt_roles);
  Set(values, "approval_exempt_categories", r.approval_exempt_categories);
  Set(values, "require_approval_for", JsonList(r.require_approval_for));
  Set(values, "skip_approval_for", JsonList(r.skip_approval_for));
  Set(values, "is_active", r.is_active);
  return records::ReplyOf<ClientApprovalSettingsResponse>(Change(client, std::move(values)));
}

void ClientApprovalSettingsService::ToggleApprovalRequirement(const ClientId& client,
                                                              bool requires_approval) const {
  // Touches this one column, so auto_publish_articles, is_active and the default workflow stay as
  // they are, unlike the enable and disable shortcuts.
  Change(client, {{"requires_approval", db::ToParam(requires_approval)}});
}

// Goes straight to the repository's upsert instead of Change, so it works for a client that has no
// row yet.
void ClientApprovalSettingsService::EnableApprovalWithTransition(
    const ClientId& client, std::optional<int32_t> workflow_id) const {
  repo_.Enable(Require(client), workflow_id);
}

void ClientApprovalSettingsService::DisableApprovalWithAutoPublish(const ClientId& client) const {
  // The three columns change together in one statement, so no reader sees approval off with
  // auto-publish not yet on. It needs an existing row: a client without one gets NotFound, where
  // enabling would have created it.
  Change(client, {{"requires_approval", db::ToParam(false)},
                  {"auto_publish_articles", db::ToParam(true)},
                  {"is_active", db::ToParam(true)}});
}

void ClientApprovalSettingsService::SetDefaultWorkflow(const ClientId& client,
                                                       std::optional<int32_t> workflow_id) const {
  // Built directly rather than through Set, so an absent workflow id is written as null and clears
  // the column instead of being skipped.
  Change(client, {{"default_workflow_id", db::ToParam(workflow_id)}});
}

ClientApprovalSettings ClientApprovalSettingsService::Change(
    const ClientId& client, std::vector<db::Assignment> values) const {
  // The client is checked before the statement runs, so a request without one never reaches the
  // database.
  const std::string& id = Require(client);
  auto row = repo_.Update(id, std::move(values));
  if (!row) throw base::NotFound("approval settings not found for this client");
  return std::move(*row);
}

// Applies the rules in order and stops at the first that settles the matter. With
// requires_approval true and approval_exempt_roles {3}, a user of level 3 needs no approval
// whatever the category; a user of level 4 goes on to the category and content type checks.
ApprovalDecision ClientApprovalSettingsService::CheckIfApprovalRequired(
    const std::string& client_id, int64_t user_id, int64_t user_level_id, int64_t category_id,
    std::string_view content_type) const {
  std::optional<ClientApprovalSettings> s;
  try {
    s = repo_.FindActiveSettings(client_id);
  } catch (const std::exception& e) {
    // A failed lookup must not let content through unapproved, so the answer is "required" and the
    // exception's text goes along for the caller to report.
    return {true, e.what()};
  }
  // An empty error sets this case apart from a failed lookup, although both require approval.
  if (!s) return {true, {}};
  if (!s->requires_approval) return {false, {}};
  // An absent list exempts nobody. Stored ids are 32-bit and are widened for the comparison, so a
  // large 64-bit id cannot match by losing its upper bits.
  auto listed = [](const std::optional<std::vector<int32_t>>& list, int64_t id) {
    return list && std::find(list->begin(), list->end(), id) != list->end();
  };
  if (listed(s->approval_exempt_users, user_id) ||
      listed(s->approval_exempt_roles, user_level_id) ||
      listed(s->approval_exempt_categories, category_id))
    return {false, {}};
  // The column holds free-form JSON, so its shape is checked first: anything but an array is
  // ignored, as are entries that are not strings. The comparison is exact, including case.
  if (s->skip_approval_for && s->skip_approval_for->is_array()) {
    for (const json::value& type : s->skip_approval_for->get_array())
      if (type.is_string() && type.get_string() == content_type) return {false, {}};
  }
  return {true, {}};
}

// ---- routes -------------------------------------------------------------------------------

void ClientApprovalSettingsModule::Routes(api::Routes& routes) {
  // Reading the settings is marked Staff; every other route in the group is marked Admin. Handlers
  // call the service before or while building the reply, so an exception from it means that no
  // success message is sent.
  api::Group g = routes.MakeGroup("/client-approval-settings");
  g.Post("/", api::BodyRoute<CreateClientApprovalSettingsRequest>(
                  [this](http::Ctx& c, const CreateClientApprovalSettingsRequest& r) {
                    api::Ok(c, "Client approval settings created successfully",
                            SettingsJson(service.Create(ClientOf(c), r)));
                  }))
      .Reply<ClientApprovalSettingsResponse>()
      .Summary("Create the calling client's approval settings").Admin();
  g.Get("/",
        [this](http::Ctx& c) {
          api::Ok(c, "Client approval settings successfully retrieved",
                  SettingsJson(service.GetByClientId(ClientOf(c))));
        })
      .Reply<ClientApprovalSettingsResponse>()
      .DataAlways()
      .Summary("The calling client's approval settings (defaults when it has none)").Staff();
  g.Put("/", api::BodyRoute<UpdateClientApprovalSettingsRequest>(
                 [this](http::Ctx& c, const UpdateClientApprovalSettingsRequest& r) {
                   api::Ok(c, "Client approval settings successfully updated",
                           SettingsJson(service.Update(ClientOf(c), r)));
                 }))
      .Reply<ClientApprovalSettingsResponse>()
      .Summary("Change the settings the body names (a list given as [] is emptied)").Admin();
  g.Delete("/", [this](http::Ctx& c) {
     service.Delete(ClientOf(c));
     api::Ok(c, "Client approval settings successfully deleted");
   }).Summary("Delete the calling client's approval settings").Admin();
  g.Post(
       "/toggle-approval",
       api::BodyRoute<ToggleApprovalRequest>([this](http::Ctx& c, const ToggleApprovalRequest& r) {
         service.ToggleApprovalRequirement(ClientOf(c), r.requires_approval);
         api::Ok(c, std::string("Approval system successfully ") +
                        (r.requires_approval ? "enabled" : "disabled with auto-publish"));
       }))
      .Summary("Switch requires_approval only").Admin();
  g.Post(
       "/enable-approval",
       api::BodyRoute<EnableApprovalRequest>([this](http::Ctx& c, const EnableApprovalRequest& r) {
         service.EnableApprovalWithTransition(ClientOf(c), r.default_workflow_id);
         api::Ok(c, "Approval system successfully enabled with smooth transition");
       }))
      .Summary("Require approval with this default workflow (none when absent), auto-publish off").Admin();
  g.Post(
       "/disable-approval",
       api::BodyRoute<DisableApprovalRequest>([this](http::Ctx& c, const DisableApprovalRequest&) {
         // The body's content is not used: disabling has no options, and the client comes from the
         // request.
         service.DisableApprovalWithAutoPublish(ClientOf(c));
         api::Ok(c, "Approval system successfully disabled with auto-publish enabled");
       }))
      .Summary("Stop requiring approval and publish articles automatically").Admin();
  g.Put("/default-workflow", api::BodyRoute<SetDefaultWorkflowRequest>(
                                 [this](http::Ctx& c, const SetDefaultWorkflowRequest& r) {
                                   service.SetDefaultWorkflow(ClientOf(c), r.workflow_id);
                                   api::Ok(c, "Default workflow successfully set");
                                 }))
      .Summary("Set the default workflow (none when absent)").Admin();
  // Registers one route per exemption list. Taking the entry by reference is required, since the
  // handler captures that reference and runs long after this loop; a by-value loop variable would
  // be gone by then.
  for (const Exemption& list : kExemptions) {
    g.Post(
         list.path,
         [this, &list](http::Ctx& c) {
           const std::string_view action = c.Param("action");
           // Checked before the id is read, so a request with both parts wrong is told about the
           // action. Past this point anything that is not "add" is "remove".
           if (action != "add" && action != "remove")
             return api::ErrorBadRequest(c, "Invalid action. Use 'add' or 'remove'");
           const std::string_view text = c.Param(list.param);
           int64_t id = 0;
           try {
             id = api::ParseInt(text);
           } catch (const base::InvalidInput&) {
             return api::ErrorBadRequest(c, "Invalid " + Lower(list.noun) + " ID format");
           }
           // The id is parsed as 64-bit and the lists hold 32-bit values, so this has to come
           // before the cast below. 2147483647 passes and 2147483648 is refused, where the cast
           // would have turned it into a different id.
           if (id < 0 || id > std::numeric_limits<int32_t>::max())
             throw base::InvalidInput(Lower(list.noun) + " ID out of range: " + std::string(text));
           const ListChange change = action == "add" ? list.add : list.remove;
           service.ManageExemption(change, ClientOf(c), static_cast<int32_t>(id));
           api::Ok(c, std::string(list.noun) + " successfully " + std::string(action) +
                          "d from approval exemption");
         })
        .Values("action", {"add", "remove"})
        .Describe("action", "add the id, or remove every occurrence of it")
        .Describe(std::string(list.param), "the " + Lower(list.noun) + " id (0 to 2147483647)")
        .Answers(400, "the action or the id is not one this route takes (\"Invalid action. Use 'add' or 'remove'\", \"Invalid " +
                          Lower(list.noun) + " ID format\")")
        .Summary("Add an id to, or remove every occurrence from, the " + Lower(list.noun) +
                 " exemption list").Admin();
  }
}

}  // namespace client_approval_settings
