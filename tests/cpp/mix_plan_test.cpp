// The proposal's distance: SciPy's cosine distance, accumulated in double.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/mix_plan/mix_plan.h"
#include "common/error.h"

namespace vexo {
namespace {

using mix_plan::cosine_distance;

TEST(MixPlanCosine, MatchesScipyInDoubleAndClipsLikeIt) {
  std::vector<double> u, v;
  for (int i = 0; i < 1000; ++i) {
    u.push_back(1 + i * 1e-3);
    v.push_back(1 + (i % 7) * 1e-2);
  }
  // scipy.spatial.distance.cosine of the float64 vectors (float32 ones give 0.0182000994...).
  EXPECT_NEAR(cosine_distance(u, v), 0.018200110857419793, 1e-13);  // summation order only
  EXPECT_NEAR(cosine_distance({3, 4}, {4, 3}), 0.04, 1e-15);
  EXPECT_EQ(cosine_distance({1, 0}, {-1, 0}), 2.0);
  // Rounding below zero is clipped, as SciPy does; a zero vector has no direction.
  EXPECT_EQ(cosine_distance({1, 2, 3}, {1.0000001, 2.0000002, 3.0000003}), 0.0);
  EXPECT_TRUE(std::isnan(cosine_distance({0, 0}, {1, 2})));
  EXPECT_THROW(cosine_distance({1, 2}, {1}), Error);
}

}  // namespace
}  // namespace vexo
