// Ordered lists of row ids that cost much to work out (ranked search results over many matches),
// kept in the process so the next reader of the same list takes a slice of it instead.
//
// Each list carries the generation of the data it was read from: a number the database raises,
// in the writing transaction, with every change that may alter such lists. A reader compares
// the stamp with the current generation in the statement that reads its rows, so a list is used
// only while it is exact, and lists stay right across processes that write the same database.
//
// Lists are kept up to `capacity` ids in all, the least recently used dropped first. Computing is
// one caller at a time per key: others asking for the same list meanwhile wait, then take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/gate.h"
#include "platform/db/values.h"

namespace db {

class IdListCache {
 public:
  struct List {
    int64_t generation = 0;
    std::vector<int32_t> ids;
  };

  explicit IdListCache(size_t capacity) : capacity_(capacity) {}
  IdListCache(const IdListCache&) = delete;
  IdListCache& operator=(const IdListCache&) = delete;

  // Whether lists are kept at all (a capacity of 0 keeps none).
  bool Enabled() const { return capacity_ > 0; }

  // The list kept under `key`, marked as just used; none when there is none.
  std::shared_ptr<const List> Find(const std::string& key);
  // Keeps `list` under `key` in place of what was there. A list longer than the whole capacity
  // is not kept.
  void Store(const std::string& key, std::shared_ptr<const List> list);
  // Drops the list under `key` if it is still `stale` (not one a later reader stored).
  void Forget(const std::string& key, const List* stale);

  // The key's turn to compute its list (see base::OnePerKey).
  [[nodiscard]] base::OnePerKey::Pass Computing(const std::string& key) { return computing_.Enter(key); }

  // Ids kept in all.
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const List> list;
    std::list<std::string>::iterator used;  // its place in used_
  };
  void Erase(std::unordered_map<std::string, Entry>::iterator it);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> used_;  // keys, most recently used first
  size_t size_ = 0;              // ids kept
  base::OnePerKey computing_;
};

// A statement and its values as one cache key: no two different statements give the same key.
std::string StatementKey(const std::string& sql, const Params& params);

}  // namespace db
