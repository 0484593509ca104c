#include "platform/api/pagination.h"

#include "platform/records/record.h"

namespace api {

void Pagination::ApplyCount(int64_t matching_rows) {
  count = matching_rows;
  // A limit of 0 or below has no meaningful page count.
  total_page = limit > 0 ? (count + limit - 1) / limit : 0;
  previous_page = page > 1 ? page - 1 : page;
  next_page = page == total_page ? page : page + 1;
}

Pagination Paginate(const http::Ctx& c) {
  Pagination p;
  if (!records::ParseIntText(c.Query("limit"), p.limit)) p.limit = 10;
  if (!records::ParseIntText(c.Query("page"), p.page)) p.page = 1;
  if (p.page == 0) p.page = 1;
  p.sort = c.Query("sort");
  if (p.sort.empty()) p.sort = "desc";
  p.sort_by = c.Query("sortBy");
  if (p.sort_by.empty()) p.sort_by = "id";
  p.offset = (p.page - 1) * p.limit;
  return p;
}

boost::json::object ToJson(const Pagination& p) {
  boost::json::object out;
  auto put = [&](std::string_view key, int64_t v) {
    if (v != 0) out[key] = v;
  };
  put("limit", p.limit);
  put("page", p.page);
  put("nextPage", p.next_page);
  put("previousPage", p.previous_page);
  put("count", p.count);
  put("totalPage", p.total_page);
  if (!p.sort.empty()) out["sort"] = p.sort;
  if (!p.sort_by.empty()) out["sortBy"] = p.sort_by;
  return out;
}

}  // namespace api
