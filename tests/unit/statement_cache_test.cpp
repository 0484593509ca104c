// The statements one connection keeps prepared: the least recently used given up first, never
// one the statements being sent need, and every name counted until the server is rid of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/statement_cache.h"

namespace {

using Names = std::vector<std::string>;

TEST(StatementCache, GivesUpTheLeastRecentlyUsedButNothingTheSendNeeds) {
  auto figures = std::make_shared<db::PreparedFigures>();
  db::StatementCache cache(2, 's', figures);
  cache.NextBatch();
  EXPECT_EQ(cache.Add("a"), "s1");
  cache.NextBatch();
  EXPECT_EQ(cache.Add("b"), "s2");
  cache.NextBatch();
  ASSERT_NE(cache.Find("a"), nullptr);  // a used last: b goes first
  EXPECT_EQ(cache.Add("c"), "s3");
  EXPECT_EQ(cache.TakeDoomed(), (Names{"s2"}));
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(*cache.Find("a"), "s1");
  EXPECT_EQ(cache.Held(), 3u) << "s2 is held until it is deallocated";
  cache.Deallocated();
  EXPECT_EQ(cache.Held(), 2u);

  // One send needing more statements than the bound keeps them all while it is sent.
  cache.NextBatch();
  cache.Find("a");
  cache.Find("c");
  EXPECT_EQ(cache.Add("d"), "s4");
  EXPECT_TRUE(cache.TakeDoomed().empty());
  EXPECT_EQ(cache.Held(), 3u);
  cache.NextBatch();
  EXPECT_EQ(cache.Add("e"), "s5");  // now the earlier ones may go: the two least recent
  EXPECT_EQ(cache.TakeDoomed(), (Names{"s1", "s3"}));

  // A DEALLOCATE that did not run is tried again; figures follow what the server holds.
  cache.Doom("s1");
  EXPECT_EQ(cache.TakeDoomed(), (Names{"s1"}));
  EXPECT_EQ(figures->held.load(), 4);
  EXPECT_EQ(figures->peak.load(), 4);
}

TEST(StatementCache, AFailedPreparationHoldsNothing) {
  auto figures = std::make_shared<db::PreparedFigures>();
  {
    db::StatementCache cache(1, 'p', figures);
    cache.NextBatch();
    const std::string name = cache.Add("broken");
    cache.Failed("broken", name);
    EXPECT_EQ(cache.Find("broken"), nullptr);
    EXPECT_EQ(cache.Held(), 0u);

    // Given up before its failure was known: nothing is left to deallocate either.
    cache.NextBatch();
    const std::string first = cache.Add("x");
    cache.NextBatch();
    cache.Add("y");
    cache.Failed("x", first);
    EXPECT_TRUE(cache.TakeDoomed().empty());
    EXPECT_EQ(cache.Held(), 1u);
    EXPECT_EQ(figures->held.load(), 1);
  }
  EXPECT_EQ(figures->held.load(), 0) << "a closed connection holds nothing";
}

}  // namespace
