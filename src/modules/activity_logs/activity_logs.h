// Activity logs: what site visitors do (sign in, view, share, comment), each view, share or comment
// raising its article's counter; and the visit statistics of the dashboard.
#pragma once

#include <string>
#include <string_view>

#include "modules/activity_logs/records.h"
#include "modules/articles/articles.h"
#include "modules/users/users.h"
#include "platform/resource/crud.h"
#include "platform/resource/module.h"

namespace activity_logs {

class ActivityLogsRepository : public resource::Repository<ActivityLogs> {
 public:
  explicit ActivityLogsRepository(db::Database& db) : Repository(db, {}), db_(db) {}
  // The three counts, in order; the first that fails is the error.
  ActivityStatsResponse Stats() const;

 private:
  db::Database& db_;
};

class ActivityLogsService
    : public resource::Crud<ActivityLogs, ActivityLogsResponse, &records::ReplyOf<ActivityLogsResponse>,
                            resource::Created::kStoredRow, ActivityLogsRepository> {
 public:
  ActivityLogsService(db::Database& db, const articles::ArticlesService& articles,
                      const resource::Context& ctx)
      : Crud(db), articles_(articles), log_(ctx.log) {}

  // Stores the activity, then raises its article's counter. A missing article fails the request
  // with the row already stored.
  ActivityLogs Save(const ActivityLogsCreateRequest& request, const api::Bearer& bearer) const;
  ActivityStatsResponse Stats() const { return Repository().Stats(); }

 private:
  const articles::ArticlesService& articles_;
  logging::Logger log_;
};

class ActivityLogsModule : public resource::Module {
 public:
  explicit ActivityLogsModule(resource::Context& ctx)
      : service(ctx.db, ctx.Get<articles::ArticlesModule>().service, ctx) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<ActivityLogs>()}; }

  ActivityLogsService service;
};

}  // namespace activity_logs
