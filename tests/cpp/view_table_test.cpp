#include "common/view_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vexo {
namespace {

// Inserts, erasures and look-ups in a fixed random order against std::map: a few keys in a
// table that stays small, so runs of colliding entries form, wrap past the array's end and
// are cut by erasures (the backward shift that must keep every later entry findable).
TEST(ViewTable, AgreesWithAMapUnderInsertsAndErasures) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("t" + std::to_string(i * 7));
  std::mt19937 gen(7);
  for (size_t universe : {5u, 12u, 40u}) {
    ViewTable<int> table;
    std::map<std::string, int> ref;
    for (int step = 0; step < 4000; ++step) {
      const std::string& k = keys[gen() % universe];
      switch (gen() % 3) {
        case 0: {
          auto [v, made] = table.try_emplace(k, step);
          auto [it, added] = ref.try_emplace(k, step);
          ASSERT_EQ(made, added) << k;
          ASSERT_EQ(*v, it->second) << k;
          break;
        }
        case 1: ASSERT_EQ(table.erase(k), ref.erase(k) == 1) << k; break;
        default: {
          const int* v = table.find(k);
          auto it = ref.find(k);
          ASSERT_EQ(v != nullptr, it != ref.end()) << k;
          if (v) {
            ASSERT_EQ(*v, it->second) << k;
          }
        }
      }
      ASSERT_EQ(table.size(), ref.size());
    }
    std::map<std::string, int> seen;
    table.for_each([&](std::string_view k, int v) { EXPECT_TRUE(seen.emplace(std::string(k), v).second) << k; });
    EXPECT_EQ(seen, ref);
  }
}

// A cleared table finds none of its keys and takes them again, new values and all.
TEST(ViewTable, ClearedTableFillsAgain) {
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  ViewTable<int> table;
  for (int i = 0; i < 100; ++i) table.try_emplace(keys[i], i);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  for (const auto& k : keys) ASSERT_EQ(table.find(k), nullptr) << k;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(table.try_emplace(keys[i], -i).second) << i;
  for (int i = 0; i < 100; ++i) {
    const int* v = table.find(keys[i]);
    ASSERT_EQ(v != nullptr, i < 50) << i;
    if (v) {
      EXPECT_EQ(*v, -i);
    }
  }
}

// A key moved to another copy of its characters stays found after the first copy changes.
TEST(ViewTable, RekeyedEntrySurvivesItsFirstString) {
  std::string first = "weight_0", second = first;
  std::vector<std::string> others;
  for (int i = 0; i < 100; ++i) others.push_back("w" + std::to_string(i));
  ViewTable<int> table;
  for (int i = 0; i < 100; ++i) table.try_emplace(others[i], i);
  table[first] = -1;
  table.rekey(first, second);
  first.assign("other_00");
  ASSERT_NE(table.find("weight_0"), nullptr);
  EXPECT_EQ(*table.find("weight_0"), -1);
  EXPECT_EQ(table.find("other_00"), nullptr);
}

}  // namespace
}  // namespace vexo
