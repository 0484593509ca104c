#include "modules/feedbacks/feedbacks.h"

#include <chrono>

#include "platform/api/routes.h"

namespace feedbacks {

std::vector<Feedbacks> FeedbacksRepository::GetAll(FeedbacksQueryRequest& req) {
  auto q = table_.Query().Where("is_active = ?", true);
  if (req.message) q.WhereLike("message", *req.message);
  if (req.comment_from_name) q.WhereLike("comment_from_name", *req.comment_from_name);
  if (req.comment_from_email) q.WhereLike("comment_from_email", *req.comment_from_email);
  if (req.status_id) q.Where("status_id = ?", *req.status_id);
  return q.Page(req.pagination);
}

std::vector<DailyCount> FeedbacksRepository::CountPerDay(int year) {
  const db::Result r = db_.Exec(
      "SELECT EXTRACT(MONTH FROM created_at) as month, EXTRACT(DAY FROM created_at) as day, "
      "count(id) as total_feedbacks FROM feedbacks WHERE EXTRACT(YEAR FROM created_at) = $1 "
      "GROUP BY month, day",
      db::MakeParams(year));
  std::vector<DailyCount> out;
  for (int i = 0; i < r.Rows(); ++i) {
    out.push_back({std::atoi(r.Get(i, 0)), std::atoi(r.Get(i, 1)), std::atoll(r.Get(i, 2))});
  }
  return out;
}

std::vector<FeedbacksResponse> FeedbacksService::All(FeedbacksQueryRequest& req) {
  std::vector<FeedbacksResponse> out;
  for (const Feedbacks& row : repo_.GetAll(req)) out.push_back(FeedbacksResponseMapper(row));
  return out;
}

FeedbacksResponse FeedbacksService::Show(uint64_t id) { return FeedbacksResponseMapper(repo_.FindOne(id)); }

Feedbacks FeedbacksService::Save(const FeedbacksCreateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  Feedbacks row = request.ToEntity();
  repo_.Create(row);
  return row;
}

void FeedbacksService::Update(uint64_t id, const FeedbacksUpdateRequest& request) {
  log_.Info().Json("data", api::ToLogJson(request)).Msg("");
  repo_.Update(id, request.ToEntity());
}

void FeedbacksService::Delete(uint64_t id) { repo_.Delete(id); }

std::vector<FeedbacksMonthlyStats> FeedbacksService::MonthlyStats(int64_t year) {
  if (year < 1900 || year > 2100) throw std::runtime_error("invalid year");
  using namespace std::chrono;
  std::vector<FeedbacksMonthlyStats> months;
  for (unsigned m = 1; m <= 12; ++m) {
    const auto last = year_month_day_last{std::chrono::year{static_cast<int>(year)}, month_day_last{month{m}}};
    months.push_back({static_cast<int32_t>(year), static_cast<int32_t>(m),
                      std::vector<int64_t>(static_cast<unsigned>(last.day()), 0)});
  }
  for (const DailyCount& c : repo_.CountPerDay(static_cast<int>(year))) {
    if (c.month < 1 || c.month > 12) continue;
    auto& days = months[static_cast<size_t>(c.month - 1)].suggestions;
    if (c.day >= 1 && static_cast<size_t>(c.day) <= days.size()) days[static_cast<size_t>(c.day - 1)] = c.total;
  }
  return months;
}

void FeedbacksModule::RegisterRoutes(http::Router& app) {
  http::Group g = app.MakeGroup("/feedbacks");
  g.Get("/", api::ListRoute<FeedbacksQueryRequestContext>(service, "Feedbacks list successfully retrieved"));
  g.Get("/:id", api::ShowRoute(service, "Feedbacks successfully retrieved"));
  g.Post("/", api::CreateRoute<FeedbacksCreateRequest>(service, "Feedbacks successfully created"));
  g.Put("/:id", api::UpdateRoute<FeedbacksUpdateRequest>(service, "Feedbacks successfully updated"));
  g.Delete("/:id", api::DeleteRoute(service, "Feedbacks successfully deleted"));
  g.Get("/statistic/monthly", [this](http::Ctx& c) {
    const int64_t year = api::ParseInt(c.Query("year"));
    api::Ok(c, "FeedbacksMonthlyStats of Feedbacks successfully retrieved",
            api::ToJsonArray(service.MonthlyStats(year)));
  });
}

}  // namespace feedbacks
