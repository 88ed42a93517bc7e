#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "api/grad_calib/row_dots.h"

namespace vexo::grad_calib {
namespace {

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Every road against Eigen's own dot product (what the grid search called before), bit for
// bit, on lengths around each branch of the sum order (short, blocks of four, a trailing
// pair, an odd term), on several rows at once and on rows off a 16-byte boundary. The terms
// span many magnitudes, so that adding them in another order changes the rounding.
TEST(GradCalibRowDots, EveryRoadAddsInEigensOrder) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> code(-8, 7), scale(-30, 30);
  const std::vector<Eigen::Index> lengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 127, 128, 129, 130, 131, 1155};
  const std::vector<RowDotsRoad> roads = row_dots_roads();
  ASSERT_STREQ(roads.front().name, "baseline");
  bool order_shows = false;
  for (const Eigen::Index n : lengths)
    for (int k : {1, 2, 3, 4, 5, 7, 9})
      for (int offset : {0, 1}) {
        std::vector<double> h(size_t(n + offset));
        for (double& v : h) v = normal(rng) * std::ldexp(1.0, scale(rng));
        std::vector<std::vector<double>> rows(size_t(k), std::vector<double>(size_t(n + offset)));
        std::vector<const double*> ptrs;
        for (auto& row : rows) {
          for (double& v : row) v = code(rng);
          ptrs.push_back(row.data() + offset);
        }
        std::vector<double> want(static_cast<size_t>(k));
        for (int i = 0; i < k; ++i) {
          want[size_t(i)] = Eigen::Map<const Eigen::VectorXd>(h.data() + offset, n)
                                .dot(Eigen::Map<const Eigen::VectorXd>(ptrs[size_t(i)], n));
          double plain = 0;
          for (Eigen::Index j = 0; j < n; ++j) plain += h[size_t(j + offset)] * ptrs[size_t(i)][j];
          order_shows |= bits(plain) != bits(want[size_t(i)]);
        }
        for (const RowDotsRoad& road : roads) {
          std::vector<double> got(static_cast<size_t>(k), -1.0);
          road.dots(h.data() + offset, ptrs.data(), k, n, got.data());
          for (int i = 0; i < k; ++i)
            EXPECT_EQ(bits(got[size_t(i)]), bits(want[size_t(i)]))
                << road.name << " n " << n << " row " << i << " of " << k << " offset " << offset;
        }
      }
  // The fixture tells orders apart: a left-to-right sum differs from Eigen's somewhere.
  EXPECT_TRUE(order_shows);
}

}  // namespace
}  // namespace vexo::grad_calib
