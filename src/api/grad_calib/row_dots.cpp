#include "api/grad_calib/row_dots.h"

#include <cstring>

#include "outside/libnmath/loops.h"

namespace vexo::grad_calib {

namespace row_dots_impl {

// Four lanes of partial sums (GCC's vector type, split into the target's registers). Only
// element-wise products and sums: no road has a fused multiply-add to contract them into
// (the wider road is AVX2 without FMA), so each lane rounds as the two-wide code does.
typedef double quad_d __attribute__((vector_size(4 * sizeof(double))));

#define ROW_DOTS_INLINE inline __attribute__((always_inline))

// Vectors cross helpers by reference: by value they would change the calling convention
// between instruction sets.
ROW_DOTS_INLINE void load4(quad_d& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Eigen's reduction of a product of length n with packets of two: two packets of partial
// sums over blocks of four (lanes 0 to 3 of one quad here), the packets added, the packet of a
// trailing pair added to that, its two lanes added, then the last odd term.
ROW_DOTS_INLINE double finish(const quad_d& acc, const double* h, const double* a, Eigen::Index n) {
  const Eigen::Index n4 = n / 4 * 4;
  double p0 = acc[0] + acc[2], p1 = acc[1] + acc[3];
  if (n - n4 >= 2) {
    p0 = p0 + h[n4] * a[n4];
    p1 = p1 + h[n4 + 1] * a[n4 + 1];
  }
  double res = p0 + p1;
  if (n % 2) res = res + h[n - 1] * a[n - 1];
  return res;
}

ROW_DOTS_INLINE double short_dot(const double* h, const double* a, Eigen::Index n) {
  if (n == 0) return 0.0;
  if (n == 1) return h[0] * a[0];
  double res = h[0] * a[0] + h[1] * a[1];
  if (n == 3) res = res + h[2] * a[2];
  return res;
}

// R rows against one h: each block of h is loaded once for all R sums.
template <int R>
ROW_DOTS_INLINE void dots_rows(const double* h, const double* const* rows, Eigen::Index n, double* out) {
  quad_d acc[R], hv, av;
  load4(hv, h);
  for (int r = 0; r < R; ++r) {
    load4(av, rows[r]);
    acc[r] = hv * av;
  }
  for (Eigen::Index i = 4; i + 4 <= n; i += 4) {
    load4(hv, h + i);
    for (int r = 0; r < R; ++r) {
      load4(av, rows[r] + i);
      acc[r] = acc[r] + hv * av;
    }
  }
  for (int r = 0; r < R; ++r) out[r] = finish(acc[r], h, rows[r], n);
}

ROW_DOTS_INLINE void dots_body(const double* h, const double* const* rows, int k, Eigen::Index n, double* out) {
  if (n < 4) {
    for (int r = 0; r < k; ++r) out[r] = short_dot(h, rows[r], n);
    return;
  }
  int r = 0;
  for (; r + 4 <= k; r += 4) dots_rows<4>(h, rows + r, n, out + r);
  switch (k - r) {
    case 3: dots_rows<3>(h, rows + r, n, out + r); break;
    case 2: dots_rows<2>(h, rows + r, n, out + r); break;
    case 1: dots_rows<1>(h, rows + r, n, out + r); break;
    default: break;
  }
}

void dots_baseline(const double* h, const double* const* rows, int k, Eigen::Index n, double* out) {
  dots_body(h, rows, k, n, out);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void dots_avx2(const double* h, const double* const* rows, int k, Eigen::Index n,
                                               double* out) {
  dots_body(h, rows, k, n, out);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace row_dots_impl

#undef ROW_DOTS_INLINE

std::vector<RowDotsRoad> row_dots_roads() {
  std::vector<RowDotsRoad> roads{{"baseline", row_dots_impl::dots_baseline}};
#if defined(__x86_64__)
  if (row_dots_impl::has_avx2()) roads.push_back({"avx2", row_dots_impl::dots_avx2});
#endif
  return roads;
}

const RowDotsRoad& row_dots_road() {
  static const RowDotsRoad chosen = [] {
    // The kernels' road setting: "baseline" keeps the two-wide code; "avx2" and "avx512"
    // (the AVX2 code here: four lanes is the width the sum order allows) take the widest the
    // CPU has.
    const std::vector<RowDotsRoad> roads = row_dots_roads();
    return nmath_loops::wanted_road() == 0 ? roads.front() : roads.back();
  }();
  return chosen;
}

}  // namespace vexo::grad_calib
