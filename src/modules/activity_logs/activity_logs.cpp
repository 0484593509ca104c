#include "modules/activity_logs/activity_logs.h"

#include <cstdlib>

#include "platform/api/routes.h"
#include "platform/resource/owners.h"

namespace activity_logs {

namespace {

int64_t CountOf(const db::Result& r) {
  return r.Rows() > 0 && r.Get(0, 0) ? std::atoll(r.Get(0, 0)) : 0;
}

}  // namespace

ActivityStatsResponse ActivityLogsRepository::Stats() const {
  ActivityStatsResponse stats;
  // The distinct addresses and the views of all time are kept by the table's trigger as rows are
  // written (app/database/rollups.cpp); the last ten minutes move with the clock, so they are
  // counted, from the trail's created_at index.
  const db::Result totals = db_.Exec(
      "SELECT COALESCE(SUM(visitors), 0), COALESCE(SUM(views), 0) FROM activity_log_totals");
  stats.total_visitor_all_time = CountOf(totals);
  stats.total_visitor_today =
      CountOf(db_.Exec("SELECT count(DISTINCT ip) FROM audit_trails WHERE created_at >= now() - "
                       "interval '600 seconds'"));
  stats.total_view_all_time = totals.Get(0, 1) ? std::atoll(totals.Get(0, 1)) : 0;
  return stats;
}

ActivityLogs ActivityLogsService::Save(const ActivityLogsCreateRequest& request,
                                       const api::Bearer& bearer) const {
  ActivityLogs row = request.ToEntity();
  // The visitor is the caller the bearer token names; without one (or with one that names no
  // user) the visitor stays anonymous.
  const std::optional<users::Users> caller = users::UserOf(bearer, log_);
  row.user_id = caller ? std::optional(caller->id) : std::nullopt;
  Repository().Create(row);
  // The row stays when the article is missing; the reply says so.
  if (row.article_id)
    articles_.UpdateActivityCount(static_cast<uint64_t>(*row.article_id), row.activity_type_id);
  return row;
}

void ActivityLogsModule::Routes(api::Routes& routes) {
  api::Group g = routes.MakeGroup("/activity-logs");
  g.Get("/", api::ListRoute<ActivityLogsQueryRequestContext>(
                 service, "ActivityLogs list successfully retrieved"))
      .Personal()
      .Staff();
  g.Get("/statistics", [this](http::Ctx& c) {
     api::Ok(c, "ActivityLogs Stats successfully retrieved", records::ToJson(service.Stats()));
   })
      .Reply<ActivityStatsResponse>()
      .Summary("Distinct visitors of all time and of the last 10 minutes, and all views").Staff();
  g.Get("/detail/:id", api::ShowRoute(service, "ActivityLogs successfully retrieved"))
      .Personal()
      .Staff();
  g.Post("/", [this](http::Ctx& c) {
     auto request = api::ParseAndValidate<ActivityLogsCreateRequest>(c);
     request.row.visitor_ip = c.VisitorAddress();
     api::LogRequest(request);
     api::Ok(c, "ActivityLogs successfully created",
             records::ToJson(service.Save(request, api::BearerOf(c))));
   })
      .Body<ActivityLogsCreateRequest>()
      .Reply<ActivityLogs>()
      .Bearer()
      .Success("ActivityLogs successfully created")
      .Summary("Record an activity; a view (2), share (3) or comment (4) raises its article's counter").Public();
  // A visit is its visitor's.
  const api::OwnerLookup visitor = resource::OwnerIn(
      service.Repository().Table().Db(), "activity_logs", "user_id", resource::PathId());
  g.Put("/:id",
        api::UpdateRoute<ActivityLogsUpdateRequest>(service, "ActivityLogs successfully updated"))
      .OwnedBy(visitor)
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ActivityLogs successfully deleted"))
      .OwnedBy(visitor)
      .Staff();
}

}  // namespace activity_logs
