// Client approval settings: one row per client, the workflows it may name, requests and the
// reply record.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/schema.h"
#include "platform/records/fields.h"
#include "platform/records/timestamp.h"

namespace client_approval_settings {

// Describes the per-client approval rules as a table row, the workflow table that row points at,
// and the JSON bodies that change it. The row hands its columns to a visitor through Columns, and
// its reply comes from the same kFields list, so one Field line sets both a column and its reply
// key. The request types stand apart from that list: each spells out its keys and rules in Fields.
// Content type lists change shape on the way, from vectors of names in the requests to JSON values
// in the row, so both sides have to be kept in step by hand.
struct ClientApprovalSettings {
  static constexpr std::string_view kTable = "client_approval_settings";
  int32_t id = 0;
  // Unique, so a client has at most one settings row, and removing the client's row removes this
  // one by cascade. ClientsRepository::Delete only clears is_active, so it does not set off that
  // cascade.
  std::string client_id;
  // Starts true like the column default, whereas the same member of the create request starts
  // false.
  bool requires_approval = true;
  // The foreign key has no delete rule, so by PostgreSQL's default a workflow cannot be removed
  // while a settings row still names it.
  std::optional<int32_t> default_workflow_id;
  bool auto_publish_articles = false;
  // A null column and an empty list are different states in these three members, so test for a
  // value before reading the list.
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;  // compared with user level ids
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  // The jsonb column takes any JSON value. The array of names comes from the request types and is
  // not enforced by this member or its column.
  std::optional<boost::json::value> require_approval_for;  // JSON array of content type names
  std::optional<boost::json::value> skip_approval_for;     // JSON array of content type names
  bool is_active = true;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // Only the reply is derived: the create request reads the content type lists as lists of
  // names (stored as JSON) and the update request reads every key as optional; both are written
  // out below.
  static constexpr auto kFields = records::Declare(
      //             column                        member                                              key                         type                                                                        rules  appears in
      records::Field("id",                         &ClientApprovalSettings::id,                         "id",                       db::Serial,                                                                 "",    records::kReply),
      records::Field("client_id",                  &ClientApprovalSettings::client_id,                  "clientId",                 db::Uuid.NotNull().Unique().References("clients").OnDelete("CASCADE"),     "",    records::kReply),
      records::Field("requires_approval",          &ClientApprovalSettings::requires_approval,          "requiresApproval",         db::Bool.Default("true"),                                                   "",    records::kReply),
      records::Field("default_workflow_id",        &ClientApprovalSettings::default_workflow_id,        "defaultWorkflowId",        db::Int4.References("approval_workflows"),                                  "",    records::kReply),
      records::Field("auto_publish_articles",      &ClientApprovalSettings::auto_publish_articles,      "autoPublishArticles",      db::Bool.Default("false"),                                                  "",    records::kReply),
      records::Field("approval_exempt_users",      &ClientApprovalSettings::approval_exempt_users,      "approvalExemptUsers",      db::Int4Array,                                                              "",    records::kReply),
      records::Field("approval_exempt_roles",      &ClientApprovalSettings::approval_exempt_roles,      "approvalExemptRoles",      db::Int4Array,                                                              "",    records::kReply),
      records::Field("approval_exempt_categories", &ClientApprovalSettings::approval_exempt_categories, "approvalExemptCategories", db::Int4Array,                                                              "",    records::kReply),
      records::Field("require_approval_for",       &ClientApprovalSettings::require_approval_for,       "requireApprovalFor",       db::Jsonb,                                                                  "",    records::kReply),
      records::Field("skip_approval_for",          &ClientApprovalSettings::skip_approval_for,          "skipApprovalFor",          db::Jsonb,                                                                  "",    records::kReply),
      records::Field("is_active",                  &ClientApprovalSettings::is_active,                  "isActive",                 db::Bool.Default("true"),                                                   "",    records::kReply),
      records::Field("created_at",                 &ClientApprovalSettings::created_at,                 "createdAt",                db::CreatedAt,                                                              "",    records::kReply),
      records::Field("updated_at",                 &ClientApprovalSettings::updated_at,                 "updatedAt",                db::UpdatedAt,                                                              "",    records::kReply));
  // Not const on purpose of use: the visitor gets the members of this very row and so may fill
  // them as well as read them.
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// Migrated because the settings refer to it; nothing here reads or writes it.
struct ApprovalWorkflows {
  static constexpr std::string_view kTable = "approval_workflows";
  int32_t id = 0;
  std::string name;
  std::optional<std::string> description;
  // No constraint limits how many rows have this set, so a lookup by it may find several or none.
  bool is_default = false;
  bool is_active = true;
  bool requires_approval = true;
  bool auto_publish = false;
  // Nullable, and unlike the client_id of the settings it has no foreign key: the database neither
  // checks that the client exists nor removes the workflow with it.
  std::optional<std::string> client_id;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  // The columns are listed by hand here, so a new member needs its own line or the visitor will
  // not see it. The name, member and type on a line must agree, since nothing else ties them
  // together.
  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("name", name, db::Varchar.NotNull());
    v("description", description, db::Text);
    v("is_default", is_default, db::Bool.Default("false"));
    v("is_active", is_active, db::Bool.Default("true"));
    v("requires_approval", requires_approval, db::Bool.Default("true"));
    v("auto_publish", auto_publish, db::Bool.Default("false"));
    v("client_id", client_id, db::Uuid);
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

// Carries no client id, so the client has to be supplied from outside the body.
struct CreateClientApprovalSettingsRequest {
  bool requires_approval = false;
  std::optional<int32_t> default_workflow_id;
  bool auto_publish_articles = false;
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  // Plain names here, JSON in the row: storing the request means converting these two lists, while
  // the three integer lists have the same type on both sides.
  std::optional<std::vector<std::string>> require_approval_for;
  std::optional<std::vector<std::string>> skip_approval_for;
  // Starts false although the row and the column default say true, so copying an untouched request
  // into a row gives an inactive one.
  bool is_active = false;

  template <class V>
  void Fields(V& v) {
    v("requiresApproval", requires_approval);
    // Workflow ids come from a serial column that counts from 1, so the rule turns away 0 and
    // negative numbers. Whether the workflow exists is left to the foreign key.
    v("defaultWorkflowId", default_workflow_id, "min=1");
    v("autoPublishArticles", auto_publish_articles);
    // "dive" applies the rest of the rule to the elements instead of the list: [3, 7] passes and
    // [3, 0] fails.
    v("approvalExemptUsers", approval_exempt_users, "dive,min=1");
    v("approvalExemptRoles", approval_exempt_roles, "dive,min=1");
    v("approvalExemptCategories", approval_exempt_categories, "dive,min=1");
    // For strings min=1 is a length, so ["article", ""] fails on its second element.
    v("requireApprovalFor", require_approval_for, "dive,min=1");
    v("skipApprovalFor", skip_approval_for, "dive,min=1");
    v("isActive", is_active);
  }
};

// Every key optional: an absent key (or null) keeps the column, a list given as [] empties it.
struct UpdateClientApprovalSettingsRequest {
  // Optional so that a sent false can be told from a key that was not sent; a plain bool would
  // switch the setting off in both cases.
  std::optional<bool> requires_approval;
  // One optional cannot tell null from an absent key, and the rule below refuses 0, so this member
  // can name another workflow but cannot express "remove the default".
  std::optional<int32_t> default_workflow_id;
  std::optional<bool> auto_publish_articles;
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  std::optional<std::vector<std::string>> require_approval_for;
  std::optional<std::vector<std::string>> skip_approval_for;
  std::optional<bool> is_active;

  // Same keys and rules as the create request. The two lists are separate code, so a rule changed
  // in one has to be changed in the other.
  template <class V>
  void Fields(V& v) {
    v("requiresApproval", requires_approval);
    v("defaultWorkflowId", default_workflow_id, "min=1");
    v("autoPublishArticles", auto_publish_articles);
    v("approvalExemptUsers", approval_exempt_users, "dive,min=1");
    v("approvalExemptRoles", approval_exempt_roles, "dive,min=1");
    v("approvalExemptCategories", approval_exempt_categories, "dive,min=1");
    v("requireApprovalFor", require_approval_for, "dive,min=1");
    v("skipApprovalFor", skip_approval_for, "dive,min=1");
    v("isActive", is_active);
  }
};

// A body for one flag: it carries the wanted state rather than an order to flip it, so sending it
// twice asks for the same result. The key has no rule, which leaves false a valid value.
struct ToggleApprovalRequest {
  bool requires_approval = false;
  template <class V>
  void Fields(V& v) {
    v("requiresApproval", requires_approval);
  }
};

// Both keys may be left out, since neither rule says "required".
struct EnableApprovalRequest {
  std::optional<int32_t> default_workflow_id;
  std::string reason;  // not used
  template <class V>
  void Fields(V& v) {
    v("defaultWorkflowId", default_workflow_id, "min=1");
    // For a string max is a length, so the limit is on the size of the text.
    v("reason", reason, "max=500");
  }
};

// Stricter than the enabling request: both keys must be given.
struct DisableApprovalRequest {
  std::string reason;         // not used
  std::string handle_action;  // validated only
  template <class V>
  void Fields(V& v) {
    v("reason", reason, "required,max=500");
    // The value must match one of the three words exactly, so a new way of handling needs its word
    // added here first.
    v("handleAction", handle_action, "required,oneof=auto_approve keep_pending reset_to_draft");
  }
};

// The key is "workflowId" here, while the other requests call the same kind of id
// "defaultWorkflowId". The optional lets a body arrive without a workflow.
struct SetDefaultWorkflowRequest {
  std::optional<int32_t> workflow_id;
  template <class V>
  void Fields(V& v) {
    v("workflowId", workflow_id, "min=1");
  }
};

// `defaultWorkflowId` is left out of the JSON when null (see SettingsJson).
struct ClientApprovalSettingsResponse : records::Reply<ClientApprovalSettings> {
  // The routes leave the key out when no default workflow is set.
  static constexpr std::string_view kLeftOutWhenNull[] = {"defaultWorkflowId"};
};

}  // namespace client_approval_settings
