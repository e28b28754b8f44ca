#include "store/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace QZ::Testing {
namespace {

/// Compares everything the table shows with an ordered map after each step.
void expectSame(const KeyTable<std::uint64_t>& table, const std::map<StoreKey, std::uint64_t>& model) {
  ASSERT_EQ(table.size(), model.size());
  ASSERT_EQ(table.empty(), model.empty());
  std::map<StoreKey, std::uint64_t> listed;
  for (const auto& [key, value] : table) ASSERT_TRUE(listed.emplace(key, value).second) << key;
  ASSERT_EQ(listed, model);
  for (const auto& [key, value] : model) {
    const auto found = table.find(key);
    ASSERT_NE(found, table.end()) << key;
    EXPECT_EQ(found->second, value);
  }
}

TEST(KeyTable, AgreesWithAnOrderedMapThroughGrowthAndErasures) {
  // Consecutive keys, the extremes, and random ones that crowd the same slots once the table is full.
  std::mt19937_64 random(7);
  std::vector<StoreKey> keys = {0, 1, ~StoreKey{0}, StoreKey{1} << 63, kKeyCounterStart};
  for (StoreKey key = 2; key < 300; ++key) keys.push_back(key);
  for (int i = 0; i < 300; ++i) keys.push_back(random());

  KeyTable<std::uint64_t> table;
  std::map<StoreKey, std::uint64_t> model;
  for (int round = 0; round < 6; ++round) {
    for (const StoreKey key : keys) {
      const std::uint64_t value = random();
      table[key] = value;
      model[key] = value;
    }
    expectSame(table, model);
    // Erasing while walking, as a rollback does, then looking up what is left and what went.
    for (auto entry = table.begin(); entry != table.end();) {
      const bool drop = (entry->second + round) % 3 != 0;
      if (drop) model.erase(entry->first);
      entry = drop ? table.erase(entry) : std::next(entry);
    }
    expectSame(table, model);
    for (const StoreKey key : keys) EXPECT_EQ(table.contains(key), model.contains(key)) << key;
  }
}

TEST(KeyTable, ReleasesWhatItErasesAndAddsBackFresh) {
  KeyTable<std::shared_ptr<int>> table;
  const auto value = std::make_shared<int>(1);
  table[5] = value;
  ASSERT_EQ(value.use_count(), 2);
  table.erase(table.find(5));
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(table.contains(5));
  EXPECT_EQ(table[5], nullptr);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace QZ::Testing
