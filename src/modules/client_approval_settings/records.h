// Client approval settings: one row per client, the workflows it may name, requests and the
// reply record.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/schema.h"
#include "platform/records/timestamp.h"

namespace client_approval_settings {

struct ClientApprovalSettings {
  static constexpr std::string_view kTable = "client_approval_settings";
  int32_t id = 0;
  std::string client_id;
  bool requires_approval = true;
  std::optional<int32_t> default_workflow_id;
  bool auto_publish_articles = false;
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;  // compared with user level ids
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  std::optional<boost::json::value> require_approval_for;  // JSON array of content type names
  std::optional<boost::json::value> skip_approval_for;     // JSON array of content type names
  bool is_active = true;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Columns(V& v) {
    v("id", id, db::Serial);
    v("client_id", client_id,
      db::Uuid.NotNull().Unique().References("clients").OnDelete("CASCADE"));
    v("requires_approval", requires_approval, db::Bool.Default("true"));
    v("default_workflow_id", default_workflow_id, db::Int4.References("approval_workflows"));
    v("auto_publish_articles", auto_publish_articles, db::Bool.Default("false"));
    v("approval_exempt_users", approval_exempt_users, db::Int4Array);
    v("approval_exempt_roles", approval_exempt_roles, db::Int4Array);
    v("approval_exempt_categories", approval_exempt_categories, db::Int4Array);
    v("require_approval_for", require_approval_for, db::Jsonb);
    v("skip_approval_for", skip_approval_for, db::Jsonb);
    v("is_active", is_active, db::Bool.Default("true"));
    v("created_at", created_at, db::CreatedAt);
    v("updated_at", updated_at, db::UpdatedAt);
  }
};

// Migrated because the settings refer to it; nothing here reads or writes it.
struct ApprovalWorkflows {
  static constexpr std::string_view kTable = "approval_workflows";
  int32_t id = 0;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  bool is_active = true;
  bool requires_approval = true;
  bool auto_publish = false;
  std::optional<std::string> client_id;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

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

struct CreateClientApprovalSettingsRequest {
  bool requires_approval = false;
  std::optional<int32_t> default_workflow_id;
  bool auto_publish_articles = false;
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  std::optional<std::vector<std::string>> require_approval_for;
  std::optional<std::vector<std::string>> skip_approval_for;
  bool is_active = false;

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

// Every key optional: an absent key (or null) keeps the column, a list given as [] empties it.
struct UpdateClientApprovalSettingsRequest {
  std::optional<bool> requires_approval;
  std::optional<int32_t> default_workflow_id;
  std::optional<bool> auto_publish_articles;
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  std::optional<std::vector<std::string>> require_approval_for;
  std::optional<std::vector<std::string>> skip_approval_for;
  std::optional<bool> is_active;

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

struct ToggleApprovalRequest {
  bool requires_approval = false;
  template <class V>
  void Fields(V& v) {
    v("requiresApproval", requires_approval);
  }
};

struct EnableApprovalRequest {
  std::optional<int32_t> default_workflow_id;
  std::string reason;  // not used
  template <class V>
  void Fields(V& v) {
    v("defaultWorkflowId", default_workflow_id, "min=1");
    v("reason", reason, "max=500");
  }
};

struct DisableApprovalRequest {
  std::string reason;         // not used
  std::string handle_action;  // validated only
  template <class V>
  void Fields(V& v) {
    v("reason", reason, "required,max=500");
    v("handleAction", handle_action, "required,oneof=auto_approve keep_pending reset_to_draft");
  }
};

struct SetDefaultWorkflowRequest {
  std::optional<int32_t> workflow_id;
  template <class V>
  void Fields(V& v) {
    v("workflowId", workflow_id, "min=1");
  }
};

// `defaultWorkflowId` is left out of the JSON when null (see SettingsJson).
struct ClientApprovalSettingsResponse {
  // The routes leave the key out when no default workflow is set.
  static constexpr std::string_view kLeftOutWhenNull[] = {"defaultWorkflowId"};
  int32_t id = 0;
  std::string client_id;
  bool requires_approval = true;
  std::optional<int32_t> default_workflow_id;
  bool auto_publish_articles = false;
  std::optional<std::vector<int32_t>> approval_exempt_users;
  std::optional<std::vector<int32_t>> approval_exempt_roles;
  std::optional<std::vector<int32_t>> approval_exempt_categories;
  std::optional<boost::json::value> require_approval_for;
  std::optional<boost::json::value> skip_approval_for;
  bool is_active = true;
  records::Timestamp created_at{};
  records::Timestamp updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("clientId", client_id);
    v("requiresApproval", requires_approval);
    v("defaultWorkflowId", default_workflow_id);
    v("autoPublishArticles", auto_publish_articles);
    v("approvalExemptUsers", approval_exempt_users);
    v("approvalExemptRoles", approval_exempt_roles);
    v("approvalExemptCategories", approval_exempt_categories);
    v("requireApprovalFor", require_approval_for);
    v("skipApprovalFor", skip_approval_for);
    v("isActive", is_active);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

inline ClientApprovalSettingsResponse ClientApprovalSettingsResponseMapper(
    const ClientApprovalSettings& row) {
  return {row.id,
          row.client_id,
          row.requires_approval,
          row.default_workflow_id,
          row.auto_publish_articles,
          row.approval_exempt_users,
          row.approval_exempt_roles,
          row.approval_exempt_categories,
          row.require_approval_for,
          row.skip_approval_for,
          row.is_active,
          row.created_at,
          row.updated_at};
}

}  // namespace client_approval_settings
