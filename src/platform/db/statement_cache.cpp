/*
 * Maps statement texts to server-side names and decides which to give up. entries_ and used_
 * describe the same statements, one for lookup and one for age, so both change together. A name
 * given up moves to doomed_ and still counts in held_ until Deallocated or Failed takes it off. A
 * caller starts with NextBatch, then tries Find, and calls Add on a miss.
 */
#include "platform/db/statement_cache.h"

#include <algorithm>
#include <utility>

namespace db {

StatementCache::StatementCache(size_t capacity, char prefix,
                               std::shared_ptr<PreparedFigures> figures)
    : capacity_(std::max<size_t>(capacity, 1)), prefix_(prefix), figures_(std::move(figures)) {}

StatementCache::~StatementCache() {
  if (figures_) figures_->held -= static_cast<int64_t>(held_);
}

const std::string* StatementCache::Find(const std::string& sql) {
  const auto it = entries_.find(sql);
  if (it == entries_.end()) return nullptr;
  it->second.batch = batch_;
  // splice relinks the node without copying it, so the iterator kept in the entry stays valid.
  used_.splice(used_.begin(), used_, it->second.used);
  return &it->second.name;
}

const std::string& StatementCache::Add(const std::string& sql) {
  used_.push_front(sql);
  Entry& entry = entries_[sql];
  entry = Entry{.name = prefix_ + std::to_string(++names_), .batch = batch_, .used = used_.begin()};
  Count(+1);
  while (entries_.size() > capacity_) {
    const auto oldest = entries_.find(used_.back());
    // The list is in order of use, so once the oldest belongs to this batch they all do, and the
    // cache may exceed capacity_ for a while.
    if (oldest->second.batch == batch_) break;  // needed by what is being sent
    doomed_.push_back(std::move(oldest->second.name));
    used_.pop_back();
    entries_.erase(oldest);
  }
  return entry.name;
}

void StatementCache::Failed(const std::string& sql, const std::string& name) {
  if (const auto it = entries_.find(sql); it != entries_.end() && it->second.name == name) {
    used_.erase(it->second.used);
    entries_.erase(it);
    Count(-1);
    return;
  }
  // Given up before the failure was known: there is nothing to deallocate.
  if (const auto it = std::find(doomed_.begin(), doomed_.end(), name); it != doomed_.end()) {
    doomed_.erase(it);
    Count(-1);
  }
}

std::vector<std::string> StatementCache::TakeDoomed() { return std::exchange(doomed_, {}); }

void StatementCache::Deallocated() { Count(-1); }

void StatementCache::Doom(std::string name) { doomed_.push_back(std::move(name)); }

void StatementCache::Count(int64_t change) {
  held_ = static_cast<size_t>(static_cast<int64_t>(held_) + change);
  if (!figures_) return;
  figures_->held += change;
  const int64_t now = static_cast<int64_t>(held_);
  int64_t peak = figures_->peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once a higher peak from another connection
  // stands.
  while (now > peak &&
         !figures_->peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace db
