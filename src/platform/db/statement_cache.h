// The statements one connection keeps prepared, by their text. Lists build their statements from
// the filters and the order a client asks for, so the texts have no end; each prepared statement
// holds memory in its server process for as long as the connection lives. The cache keeps at most
// `capacity` of them, the least recently used given up first: a statement given up is "doomed"
// until its connection has sent DEALLOCATE for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace db {

// What the connections of one database hold prepared, for its figures.
struct PreparedFigures {
  std::atomic<int64_t> held{0};  // prepared on the server now, over every connection
  std::atomic<int64_t> peak{0};  // the most one connection has held at once
};

class StatementCache {
 public:
  // Names are `prefix` and a number ("s1", "s2", ...), never used twice on one connection.
  StatementCache(size_t capacity, char prefix, std::shared_ptr<PreparedFigures> figures);
  // The connection closes: what it held is gone from the server with it.
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Begins the statements of one send (one request's, or one batch's): a statement they use is
  // never given up while they are sent, whatever the capacity.
  void NextBatch() { ++batch_; }
  // The name `sql` is prepared under, marked as used by this batch; nullptr when it is not.
  const std::string* Find(const std::string& sql);
  // A fresh name for `sql`, which the caller prepares now, marked as used by this batch. Past
  // the capacity, the least recently used statements of earlier batches are doomed.
  const std::string& Add(const std::string& sql);
  // The preparation of `sql` under `name` failed: it is forgotten, unless the text was since
  // prepared under another name.
  void Failed(const std::string& sql, const std::string& name);

  // The names to DEALLOCATE now, taken off the list. Each is reported back: Deallocated (done,
  // or the server never had it) or Doom (its DEALLOCATE did not run; tried again later).
  std::vector<std::string> TakeDoomed();
  void Deallocated();
  void Doom(std::string name);

  // Statements prepared on the server now (kept, and doomed ones not yet deallocated).
  size_t Held() const { return held_; }

 private:
  struct Entry {
    std::string name;
    uint64_t batch = 0;                     // the last batch that used it
    std::list<std::string>::iterator used;  // its place in used_
  };
  void Count(int64_t change);

  const size_t capacity_;
  const char prefix_;
  std::shared_ptr<PreparedFigures> figures_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> used_;  // texts, most recently used first
  std::vector<std::string> doomed_;
  uint64_t batch_ = 0;
  uint64_t names_ = 0;
  size_t held_ = 0;
};

}  // namespace db
