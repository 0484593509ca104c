/*
 * Keeps session records as rows of csrf_token_records keyed by token, with expiry set and judged
 * by the database's clock, so processes whose own clocks differ agree on it.
 */
#include "platform/middleware/storage.h"

#include <cstdlib>

#include "platform/db/values.h"

namespace middleware {

PostgresStorage::Record PostgresStorage::Read(std::string_view key) {
  const db::Result r = db_.Exec(
      "SELECT \"value\", \"expire_at\" < now(), "
      "(extract(epoch FROM \"expire_at\") * 1000)::int8, (extract(epoch FROM \"expire_at\" - now()) * 1000)::int8 "
      "FROM \"csrf_token_records\" WHERE \"token\" = $1 LIMIT 1",
      db::MakeParams(key));
  if (r.Rows() == 0) throw db::NotFound();
  // A NULL expire_at makes the comparison NULL, which is not taken as expired; both times then
  // read as 0.
  const char* expired = r.Get(0, 1);
  if (expired && expired[0] == 't') throw ExpiredError();
  // The query multiplies by 1000 before the cast, so 1.5 seconds arrive as the whole number 1500.
  auto millis = [&](int column) {
    const char* text = r.Get(0, column);
    return std::chrono::milliseconds(text ? std::strtoll(text, nullptr, 10) : 0);
  };
  const char* value = r.Get(0, 0);
  return Record{.value = value ? db::DecodeBytea(value) : std::string(),
                .expire_at = std::chrono::system_clock::time_point(millis(2)),
                .remaining = millis(3)};
}

void PostgresStorage::Set(std::string_view key, std::string_view value,
                          std::chrono::seconds lifetime) {
  // One statement, so two requests saving the same new session cannot collide on the unique
  // token.
  db_.Exec(
      "INSERT INTO \"csrf_token_records\" (\"token\", \"value\", \"expire_at\", \"created_at\") "
      "VALUES ($1, $2::bytea, now() + make_interval(secs => $3::float8), now()) "
      "ON CONFLICT (\"token\") DO UPDATE SET \"value\" = EXCLUDED.\"value\", "
      "\"expire_at\" = EXCLUDED.\"expire_at\"",
      db::MakeParams(key, db::Bytes{std::string(value)}, static_cast<int64_t>(lifetime.count())));
}

// A key without a row deletes nothing and is no error.
void PostgresStorage::Delete(std::string_view key) {
  db_.Exec("DELETE FROM \"csrf_token_records\" WHERE \"token\" = $1", db::MakeParams(key));
}

// Uses the same comparison as Read, so it removes just the rows Read refuses as expired.
void PostgresStorage::Reset() {
  db_.Exec("DELETE FROM \"csrf_token_records\" WHERE \"expire_at\" < now()");
}

}  // namespace middleware
