#pragma once
// Dot products of one row of the Hessian with several code rows at once, each adding its
// terms in the order Eigen's two-wide (SSE2) reduction adds them, so that every road gives
// the bits of the plain `a.dot(b)` the grid search was written with.

#include <Eigen/Core>
#include <vector>

namespace vexo::grad_calib {

// out[i] = h[0, n) . rows[i][0, n) for i < k.
using RowDotsFn = void (*)(const double* h, const double* const* rows, int k, Eigen::Index n, double* out);

struct RowDotsRoad {
  const char* name;
  RowDotsFn dots;
};

// Every road this CPU runs, the baseline first.
std::vector<RowDotsRoad> row_dots_roads();
// The road the kernels' setting (VEXO_NMATH_ROAD, VEXO_NMATH_BASELINE) and the CPU pick: the
// widest one not wider than the road named.
const RowDotsRoad& row_dots_road();

}  // namespace vexo::grad_calib
