#include "platform/middleware/storage.h"

#include "platform/db/values.h"

namespace middleware {

std::string PostgresStorage::Get(std::string_view key) {
  const db::Result r = db_.Exec(
      "SELECT \"value\", \"expire_at\" < now() FROM \"csrf_token_records\" WHERE \"token\" = $1 "
      "LIMIT 1",
      db::MakeParams(key));
  if (r.Rows() == 0) throw db::NotFound();
  const char* expired = r.Get(0, 1);
  if (expired && expired[0] == 't') throw ExpiredError();
  const char* value = r.Get(0, 0);
  return value ? db::DecodeBytea(value) : std::string();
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

void PostgresStorage::Delete(std::string_view key) {
  db_.Exec("DELETE FROM \"csrf_token_records\" WHERE \"token\" = $1", db::MakeParams(key));
}

void PostgresStorage::Reset() {
  db_.Exec("DELETE FROM \"csrf_token_records\" WHERE \"expire_at\" < now()");
}

}  // namespace middleware
