// Key-value storage for session data, kept in csrf_token_records.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/db/database.h"

namespace middleware {

// A record whose expiry has passed but that cleanup has not removed yet.
class ExpiredError : public std::runtime_error {
 public:
  ExpiredError() : std::runtime_error("CSRF token is expired") {}
};

class PostgresStorage {
 public:
  explicit PostgresStorage(db::Executor& db) : db_(db) {}

  // A record as read: its value and when it expires.
  struct Record {
    std::string value;
    std::chrono::system_clock::time_point expire_at;
    std::chrono::milliseconds remaining{0};  // until expire_at, by the database's clock
  };

  // The value stored under `key`. Throws db::NotFound when there is none, ExpiredError when
  // it has expired, and database errors as they come.
  std::string Get(std::string_view key) { return Read(key).value; }
  // As Get, with the record's expiry; one statement.
  Record Read(std::string_view key);
  // Stores `value` under `key` for `lifetime`: a new record, or the existing one with its new
  // value and expiry (its creation time is kept).
  void Set(std::string_view key, std::string_view value, std::chrono::seconds lifetime);
  void Delete(std::string_view key);
  // Removes every expired record.
  void Reset();
  // Nothing to release: the connections belong to the pool.
  void Close() {}

 private:
  db::Executor& db_;
};

}  // namespace middleware
