// Who a write or a decision is about, read from the database for the access policy's options
// (api::AccessRule's owner and author): one statement that selects a user id, given the id of
// the record the request names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/access.h"
#include "platform/api/body.h"
#include "platform/db/database.h"
#include "platform/http/context.h"

namespace resource {

// Reads the id of the record a request names; none when it names none (the handler then
// answers as it always does).
using IdOf = std::function<std::optional<uint64_t>(http::Ctx&)>;

// The id in the path parameter `param`.
IdOf PathId(std::string param = "id");
// The id in the query key `key`.
IdOf QueryId(std::string key);
// The id `field` reads from the body as the route's Request record; a body the route would refuse
// is refused here the same way.
template <class Request, class Field>
IdOf BodyId(Field field) {
  return [field](http::Ctx& c) -> std::optional<uint64_t> {
    return field(api::ParseAndValidate<Request>(c));
  };
}

// `sql` selects the user (one column, NULL for none) of the record whose id is $1.
api::OwnerLookup OwnerOf(db::Executor& ex, std::string sql, IdOf id_of);
// The user in `column` of the row of `table` with that id.
api::OwnerLookup OwnerIn(db::Executor& ex, std::string_view table, std::string_view column,
                         IdOf id_of);

}  // namespace resource
