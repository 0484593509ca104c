/*
 * Reads and writes the log of acts on catalogue records. Reads go from a route through the service
 * to the repository, whose rows Map turns into replies; the filtered list is paged, while the
 * history of one record comes whole. Writes go through CreateHistory, which has no route here and
 * works on the executor it is given.
 */
#include "modules/approval_histories/approval_histories.h"

#include <limits>

#include "platform/api/response.h"
#include "platform/api/routes.h"

namespace approval_histories {

std::vector<ApprovalHistories> ApprovalHistoriesRepository::GetAll(
    ApprovalHistoriesQueryRequest& query) const {
  db::Query<ApprovalHistories> q = table_.Query();
  query.Where(q);
  api::Pagination& p = query.pagination;
  // id breaks ties between rows written in the same instant, so pages stay stable.
  const bool desc = p.sort == "desc";
  auto [count, rows] = q.OrderBy("created_at", desc).OrderBy("id", desc).Offset(p.offset).Limit(p.limit).CountAndFind();
  // `query` is changed as well as read: the row count goes into its pagination, where the caller
  // finds it after the call.
  p.ApplyCount(count);
  // A structured binding is not moved implicitly on return; without std::move the whole page would
  // be copied.
  return std::move(rows);
}

// Neither argument is checked against the known modules: a pair that has no rows simply gives an
// empty vector.
std::vector<ApprovalHistories> ApprovalHistoriesRepository::GetByModule(
    std::string_view module_type, int32_t module_id) const {
  return table_.Query()
      .Where("module_type = ? AND module_id = ?", module_type, module_id)
      .OrderBy("created_at", true)
      .OrderBy("id", true)
      .Find();
}

namespace {

// A record id from the path: an unsigned decimal within the column's range (no record has an
// id beyond it).
std::optional<int32_t> ModuleId(std::string_view text) {
  try {
    const uint64_t id = api::ParseId(text);
    // Compared in 64 bits before narrowing: 2147483647 passes, while 2147483648 would become
    // -2147483648 in the cast, so it falls through to nullopt.
    if (id <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return static_cast<int32_t>(id);
  } catch (const base::InvalidInput&) {
  }
  // Reached both by text that ParseId rejects and by numbers that are too large, so the route
  // gives them the same reply.
  return std::nullopt;
}

std::vector<ApprovalHistoriesResponse> Map(const std::vector<ApprovalHistories>& rows) {
  std::vector<ApprovalHistoriesResponse> out;
  out.reserve(rows.size());
  for (const ApprovalHistories& row : rows) out.push_back(records::ReplyOf<ApprovalHistoriesResponse>(row));
  return out;
}

}  // namespace

std::vector<ApprovalHistoriesResponse> ApprovalHistoriesService::All(
    ApprovalHistoriesQueryRequest& query) const {
  return Map(repo_.GetAll(query));
}

std::vector<ApprovalHistoriesResponse> ApprovalHistoriesService::GetByModule(
    std::string_view module_type, int32_t module_id) const {
  return Map(repo_.GetByModule(module_type, module_id));
}

void ApprovalHistoriesService::CreateHistory(db::Executor& ex, std::string_view module_type,
                                             int32_t module_id, std::optional<int32_t> status_id,
                                             std::string_view action,
                                             std::optional<int32_t> approved_by,
                                             std::optional<std::string> message) const {
  ApprovalHistories row{.module_type = std::string(module_type),
                        .module_id = module_id,
                        .status_id = status_id,
                        .action = std::string(action),
                        .approved_by = approved_by,
                        .message = std::move(message)};
  // A repository is made on `ex` for this one insert because repo_ is bound to db_ and would write
  // outside the caller's transaction.
  ApprovalHistoriesRepository(ex).Create(row);
}

void ApprovalHistoriesModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/approval-histories");
  g.Get("/", api::ListRoute<ApprovalHistoriesQueryRequestContext>(
                 service, "Approval histories successfully retrieved"))
      .Summary("List, ordered by created_at (sort chooses the direction; sortBy is not used)").Staff();
  g.Get("/:module_type/:module_id",
        [this](http::Ctx& c) {
          const std::optional<int32_t> id = ModuleId(c.Param("module_id"));
          // A bad id is answered here, before any query, with success false under code 200 rather
          // than by an exception.
          if (!id) {
            api::Resp(c, {.success = false, .code = 200, .messages = {"Invalid module_id"}});
            return;
          }
          const auto rows = service.GetByModule(c.Param("module_type"), *id);
          api::Ok(c, "Approval histories successfully retrieved",
                  rows.empty() ? boost::json::value(nullptr)
                               : boost::json::value(records::ToJsonArray(rows)));
        })
      .Reply<std::optional<std::vector<ApprovalHistoriesResponse>>>()
      .Values("module_type", {"banners", "galleries", "gallery_files", "products", "product_specifications",
                              "promotions", "sales_agents"})
      .Describe("module_type", "the catalogue module the record belongs to")
      .Describe("module_id", "the record's id (text that is no number: success false, \"Invalid module_id\")")
      .Success("Approval histories successfully retrieved")
      .Summary("The history of one record, newest first (data null when it has none)").Staff();
}

}  // namespace approval_histories
