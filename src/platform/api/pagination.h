// Paging read from the query string and the arithmetic every list applies.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "platform/http/context.h"

namespace api {

struct Pagination {
  int64_t limit = 0;
  int64_t offset = 0;  // never written
  int64_t page = 0;
  int64_t next_page = 0;
  int64_t previous_page = 0;
  int64_t count = 0;
  int64_t total_page = 0;
  std::string sort;
  std::string sort_by;
  bool sort_by_sent = false;  // whether the query named sortBy (sort_by is "id" when it did not)
  // The caller is the public (api::PublishedOnly): the order takes only the keys the listed row
  // declares SortedForPublic, any other by id.
  bool public_order = false;

  // Fills count, total, next and previous page from the number of matching rows.
  void ApplyCount(int64_t matching_rows);
};

// Reads limit (default 10), page (default 1; 0 becomes 1), sort ("desc") and sortBy ("id"), and
// whether the caller is the public.
Pagination Paginate(const http::Ctx& c);

// Keys whose value is 0 or empty are left out.
boost::json::object ToJson(const Pagination& p);

}  // namespace api
