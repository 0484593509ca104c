// The process's cache of ranked id lists: what it keeps, what it drops first, and its keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/id_list_cache.h"

namespace {

std::shared_ptr<const db::IdListCache::List> List(int64_t generation, size_t ids) {
  auto list = std::make_shared<db::IdListCache::List>();
  list->generation = generation;
  list->ids.assign(ids, 7);
  return list;
}

TEST(IdListCache, KeepsUpToItsCapacityDroppingTheLeastRecentlyUsed) {
  db::IdListCache cache(10);
  cache.Store("a", List(1, 4));
  cache.Store("b", List(1, 4));
  ASSERT_NE(cache.Find("a"), nullptr);  // a used last: b goes first
  cache.Store("c", List(1, 4));
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_NE(cache.Find("a"), nullptr);
  EXPECT_NE(cache.Find("c"), nullptr);
  EXPECT_EQ(cache.Size(), 8u);

  cache.Store("a", List(2, 2));  // replaced, not added
  EXPECT_EQ(cache.Find("a")->generation, 2);
  EXPECT_EQ(cache.Size(), 6u);

  cache.Store("huge", List(1, 11));  // longer than all of it: not kept, nothing dropped for it
  EXPECT_EQ(cache.Find("huge"), nullptr);
  EXPECT_EQ(cache.Size(), 6u);

  cache.Store("full", List(1, 10));  // takes everything
  EXPECT_EQ(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.Find("c"), nullptr);
  EXPECT_EQ(cache.Size(), 10u);

  EXPECT_FALSE(db::IdListCache(0).Enabled());
}

TEST(IdListCache, ForgetsOnlyTheListFoundStale) {
  db::IdListCache cache(100);
  const auto stale = List(1, 3);
  cache.Store("q", stale);
  const auto fresh = List(2, 3);
  cache.Store("q", fresh);  // another reader worked it out anew meanwhile
  cache.Forget("q", stale.get());
  EXPECT_EQ(cache.Find("q"), fresh);
  cache.Forget("q", fresh.get());
  EXPECT_EQ(cache.Find("q"), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(StatementKey, NoTwoStatementsShareOne) {
  const std::vector<std::string> keys = {
      db::StatementKey("SELECT $1", {"a"}),
      db::StatementKey("SELECT $1", {"b"}),
      db::StatementKey("SELECT $1", {std::nullopt}),
      db::StatementKey("SELECT $1", {""}),
      db::StatementKey("SELECT $1", {"a;1:b"}),
      db::StatementKey("SELECT $1", {"a", "b"}),
      db::StatementKey("SELECT $1;1:a", {}),
      db::StatementKey("SELECT $2", {"a"}),
  };
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

}  // namespace
