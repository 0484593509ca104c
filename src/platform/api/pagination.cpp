#include "platform/api/pagination.h"

#include <limits>

#include "platform/api/access.h"
#include "platform/records/record.h"

namespace api {
namespace {

// a x b, held at the nearest end of the range when it does not fit (a page and a limit from the
// query may be anything).
int64_t SaturatedProduct(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

void Pagination::ApplyCount(int64_t matching_rows) {
  count = matching_rows;
  // A limit of 0 or below has no meaningful page count.
  total_page = limit > 0 && count > 0 ? count / limit + (count % limit != 0) : 0;
  previous_page = page > 1 ? page - 1 : page;
  next_page = page == total_page || page == std::numeric_limits<int64_t>::max() ? page : page + 1;
}

Pagination Paginate(const http::Ctx& c) {
  Pagination p;
  if (!records::ParseIntText(c.Query("limit"), p.limit)) p.limit = 10;
  if (!records::ParseIntText(c.Query("page"), p.page)) p.page = 1;
  if (p.page == 0) p.page = 1;
  p.sort = c.Query("sort");
  if (p.sort.empty()) p.sort = "desc";
  p.sort_by = c.Query("sortBy");
  p.sort_by_sent = !p.sort_by.empty();
  if (!p.sort_by_sent) p.sort_by = "id";
  p.public_order = PublishedOnly(c);
  p.offset = p.page == std::numeric_limits<int64_t>::min()
                 ? SaturatedProduct(std::numeric_limits<int64_t>::min(), p.limit)
                 : SaturatedProduct(p.page - 1, p.limit);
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
