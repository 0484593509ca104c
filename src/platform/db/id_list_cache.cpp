/*
 * Keeps id lists under string keys within a total number of ids, and builds such keys from
 * statements. A map finds the entry and a recency list orders the keys; each entry holds its place
 * in that list, so both change together under one mutex.
 */
#include "platform/db/id_list_cache.h"

#include <utility>

namespace db {

std::shared_ptr<const IdListCache::List> IdListCache::Find(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Splicing moves the node without invalidating the iterator the entry holds.
  used_.splice(used_.begin(), used_, it->second.used);
  return it->second.list;
}

void IdListCache::Store(const std::string& key, std::shared_ptr<const List> list) {
  const std::lock_guard lock(mutex_);
  // The old list goes first, even when the new one is null or too long to keep.
  if (const auto it = entries_.find(key); it != entries_.end()) Erase(it);
  if (!list || list->ids.size() > capacity_) return;
  while (size_ + list->ids.size() > capacity_) Erase(entries_.find(used_.back()));
  used_.push_front(key);
  size_ += list->ids.size();
  entries_.emplace(key, Entry{std::move(list), used_.begin()});
}

void IdListCache::Forget(const std::string& key, const List* stale) {
  const std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(key); it != entries_.end() && it->second.list.get() == stale) Erase(it);
}

size_t IdListCache::Size() const {
  const std::lock_guard lock(mutex_);
  return size_;
}

void IdListCache::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  size_ -= it->second.list->ids.size();
  used_.erase(it->second.used);
  entries_.erase(it);
}

std::string StatementKey(const std::string& sql, const Params& params) {
  // Each part prefixed by its length (and a missing value by "-"), so no text can pass for
  // another split.
  std::string key = std::to_string(sql.size()) + ":" + sql;
  // For example, sql a with the values xy and a missing one gives 1:a;2:xy;-
  for (const Param& p : params) key += p ? ";" + std::to_string(p->size()) + ":" + *p : std::string(";-");
  return key;
}

}  // namespace db
