#include "common/pointer_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace vexo {
namespace {

// Inserts, erasures and look-ups in a fixed random order against std::set, over a few
// neighbouring addresses in a set that stays small: runs of colliding entries form, wrap past
// the array's end and are cut by erasures; a clear in between leaves an empty set that fills
// again in the room it kept.
TEST(PointerSet, AgreesWithASetUnderInsertsErasuresAndClears) {
  int objects[40];
  std::mt19937 gen(3);
  for (size_t universe : {5u, 12u, 40u}) {
    PointerSet<int> set;
    std::set<const int*> ref;
    for (int step = 0; step < 4000; ++step) {
      const int* p = &objects[gen() % universe];
      switch (gen() % 7) {
        case 0:
        case 1:
        case 2:
          set.insert(p);
          ref.insert(p);
          break;
        case 3:
        case 4:
          set.erase(p);
          ref.erase(p);
          break;
        case 5:
          if (step % 500 == 0) {
            set.clear();
            ref.clear();
          }
          break;
        default: ASSERT_EQ(set.count(p), ref.count(p) == 1) << step;
      }
      ASSERT_EQ(set.size(), ref.size()) << step;
    }
    for (size_t i = 0; i < universe; ++i) EXPECT_EQ(set.count(&objects[i]), ref.count(&objects[i]) == 1) << i;
  }
}

}  // namespace
}  // namespace vexo
