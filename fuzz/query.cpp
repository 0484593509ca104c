// Query strings into records: paging (api::Paginate) and its arithmetic, the list filters of
// several modules (api::FromQuery and their ToParamRequest), the identifier and value parsers,
// and the list statement built from them, whose values must all be bound.
//
// Input: eight bytes of row count, then the query string.
#include "fuzz.h"
#include "modules/activity_logs/records.h"
#include "modules/articles/records.h"
#include "modules/products/records.h"
#include "modules/provinces/records.h"
#include "modules/users/records.h"
#include "platform/api/routes.h"
#include "platform/db/query.h"
#include "platform/resource/crud.h"

namespace {

// Takes the statements instead of running them; every value must be bound, never spliced in.
class Statements : public db::Executor {
 public:
  db::Result Exec(std::string_view sql, const db::Params& params) override {
    if (sql.find_first_of(";'") != std::string_view::npos || sql.find("--") != std::string_view::npos)
      fuzz::Fault("query text in a statement", sql);
    for (size_t i = 0; i < params.size(); ++i)
      if (sql.find("$" + std::to_string(i + 1)) == std::string_view::npos)
        fuzz::Fault("a parameter the statement does not use", sql);
    return {};
  }
  db::Result ExecOnce(std::string_view sql, const db::Params& params) override { return Exec(sql, params); }
};

}  // namespace

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  fuzz::Input in(data, size);
  int64_t count = 0;
  for (int i = 0; i < 8; ++i) count = static_cast<int64_t>(static_cast<uint64_t>(count) << 8 | in.Byte());
  fuzz::Request request;
  request.method = "GET";
  request.target = "/provinces?" + std::string(in.Rest());
  http::Router router;
  const http::Ctx c(router, request.Data());

  fuzz::Refusable([&] {
    api::Pagination p = api::Paginate(c);
    Statements statements;
    db::Query<provinces::Provinces> q(statements);
    q.WhereLike("prov_name", c.Query("provName"));
    resource::Page(q, p, true);
    api::ToJson(p);
    p.ApplyCount(count);
    api::ToJson(p);
  });
  fuzz::Refusable([&] { api::FromQuery<articles::ArticlesQueryRequestContext>(c).ToParamRequest(); });
  fuzz::Refusable([&] { api::FromQuery<users::UsersQueryRequestContext>(c).ToParamRequest(); });
  fuzz::Refusable([&] { api::FromQuery<activity_logs::ActivityLogsQueryRequestContext>(c).ToParamRequest(); });
  fuzz::Refusable([&] { api::FromQuery<products::ProductsQueryRequestContext>(c).ToParamRequest(); });
  fuzz::Refusable([&] { api::ParseId(c.Query("id")); });
  fuzz::Refusable([&] { api::ParseInt(c.Query("n")); });
  fuzz::Refusable([&] { api::ParseBool(c.Query("b")); });
  fuzz::Refusable([&] { api::ParseUuid(c.Query("uuid")); });
  return 0;
}
