// Sales agents: table row, requests and reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/catalogue/records.h"

namespace sales_agents {

struct SalesAgents : catalogue::ApprovalLifecycle {
  static constexpr std::string_view kTable = "sales_agents";
  static constexpr catalogue::Member kMember{.module_type = "sales_agents",
                                             .prefix = "sales_agents",
                                             .picture_column = "profile_picture_path",
                                             .url_key = "profile_picture_url",
                                             .address = "/sales-agents/viewer/",
                                             .file_not_found = "Sales agent file not found",
                                             .path_not_found = "Sales agent profile picture path not found",
                                             .approvable = true};
  static constexpr catalogue::Filter kFilters[] = {{"name", catalogue::Match::kContains},
                                                   {"job_title", catalogue::Match::kEquals},
                                                   {"agent_type", catalogue::Match::kContainsAsGiven}};
  int32_t id = 0;
  std::string name;
  std::optional<std::string> job_title;
  std::optional<std::string> phone;
  std::optional<std::string> agent_type;  // a JSON array of strings as compact text
  std::optional<std::string> profile_picture_path;

  // The requests are written out below: they read agent_type as a list.
  static constexpr auto kFields = std::tuple_cat(
      records::Declare(
          //             column                  member                              key                     type         rules  appears in
          records::Field("id",                   &SalesAgents::id,                   "id",                   db::Serial,  "",    0),
          records::Field("name",                 &SalesAgents::name,                 "name",                 db::Varchar, "",    0),
          records::Field("job_title",            &SalesAgents::job_title,            "job_title",            db::Varchar, "",    0),
          records::Field("phone",                &SalesAgents::phone,                "phone",                db::Varchar, "",    0),
          records::Field("agent_type",           &SalesAgents::agent_type,           "agent_type",           db::Text,    "",    0),
          records::Field("profile_picture_path", &SalesAgents::profile_picture_path, "profile_picture_path", db::Varchar, "",    0)),
      catalogue::kApprovalLifecycleFields);
  template <class V>
  void Columns(V& v) {
    records::EachColumn(*this, v);
  }
};

// A multipart form. "agent_type" is a JSON array of strings; a value that does not parse is left
// out (stored as empty text on create, unchanged on update).
struct SalesAgentsCreateRequest {
  std::string name;
  std::optional<std::string> job_title;
  std::optional<std::string> phone;
  std::optional<std::vector<std::string>> agent_type;

  template <class V>
  void Fields(V& v) {
    v("name", name, "required");
    v("job_title", job_title);
    v("phone", phone);
    v("agent_type", agent_type);
  }
  SalesAgents ToEntity() const {
    return {.name = name,
            .job_title = job_title,
            .phone = phone,
            .agent_type = agent_type ? catalogue::CompactJson(records::Encode(*agent_type)) : std::string()};
  }
};

struct SalesAgentsUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::string> job_title;
  std::optional<std::string> phone;
  std::optional<std::vector<std::string>> agent_type;
  std::optional<bool> is_active;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("job_title", job_title);
    v("phone", phone);
    v("agent_type", agent_type);
    v("is_active", is_active);
  }
};

using SalesAgentsQueryRequestContext = catalogue::QueryRequestContext<SalesAgents>;

// The agent types read back as a list: none for empty text or text that is no JSON array of strings.
struct AgentTypes {
  std::optional<std::vector<std::string>> agent_type;

  template <class V>
  void Fields(V& v) {
    v("agent_type", agent_type);
  }
  static AgentTypes From(const SalesAgents& row, const std::string& domain);
};

struct SalesAgentsResponse : catalogue::Reply<SalesAgents, AgentTypes> {};

}  // namespace sales_agents
