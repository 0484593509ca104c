/*
 * Builds closures that tell, per request, which user a record belongs to. A reader from PathId or
 * QueryId gives the record's id, OwnerOf's closure runs one statement with it, and OwnerIn only
 * composes that statement from quoted names.
 */
#include "platform/resource/owners.h"

#include <cstdint>
#include <cstdlib>

#include "platform/api/response.h"
#include "platform/db/query.h"

namespace resource {
namespace {

std::optional<uint64_t> ParsedId(std::string_view text) {
  try {
    return api::ParseId(text);
  } catch (const std::exception&) {
    return std::nullopt;  // the handler refuses it with the parser's text
  }
}

}  // namespace

IdOf PathId(std::string param) {
  return [param = std::move(param)](http::Ctx& c) { return ParsedId(c.Param(param)); };
}

IdOf QueryId(std::string key) {
  return [key = std::move(key)](http::Ctx& c) { return ParsedId(c.Query(key)); };
}

// The closure keeps a reference to `ex`, so the executor must outlive it; the statement and reader
// are moved in.
api::OwnerLookup OwnerOf(db::Executor& ex, std::string sql, IdOf id_of) {
  return [&ex, sql = std::move(sql), id_of = std::move(id_of)](http::Ctx& c) {
    const std::optional<uint64_t> id = id_of(c);
    if (!id || *id > INT32_MAX) return api::Owner{};  // no row has such an id
    const db::Result r = ex.Exec(sql, db::MakeParams(std::to_string(*id)));
    if (r.Rows() == 0) return api::Owner{};
    api::Owner owner{.found = true};
    // A null value leaves user_id at its default while found stays true, which tells a row without
    // a user from no row.
    if (const char* user = r.Get(0, 0)) owner.user_id = std::strtoll(user, nullptr, 10);
    return owner;
  };
}

api::OwnerLookup OwnerIn(db::Executor& ex, std::string_view table, std::string_view column,
                         IdOf id_of) {
  return OwnerOf(ex,
                 "SELECT " + db::Quote(column) + " FROM " + db::Quote(table) + " WHERE \"id\" = $1",
                 std::move(id_of));
}

}  // namespace resource
