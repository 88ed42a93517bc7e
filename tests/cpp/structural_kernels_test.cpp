// The builds of the product and softmax kernels (baseline, AVX2, AVX-512) give the plain
// loops' results, so a CPU that picks another build than this machine computes the same.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/addon_kind/nd/kernels.h"

using namespace vexo::addon::nd::kernels;

namespace {

// The baseline build is listed on any machine, the others just where the CPU reports the features
// tested here. Calling a build the CPU lacks would stop the run with an illegal instruction.
std::vector<const Table*> tables_here() {
  std::vector<const Table*> out{&generic_table()};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(&avx2_table());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw"))
    out.push_back(&avx512_table());
  return out;
}

}  // namespace

TEST(StructuralKernels, ProductsInEveryLayoutMatchThePlainLoop) {
  // None of the sizes is a multiple of 4, 8 or 16, so full vectors alone cannot cover a row or
  // column and the leftover elements are tested too.
  const int64_t m = 37, k = 19, n = 23;
  std::mt19937 gen(0);
  std::normal_distribution<double> dist;
  std::vector<double> a(m * k), b(k * n);
  for (double& v : a) v = dist(gen);
  for (double& v : b) v = dist(gen);
  for (const Table* t : tables_here())
    for (bool ta : {false, true})
      for (bool tb : {false, true}) {
        // Stored as op(A) = A or A^T, op(B) = B or B^T.
        std::vector<double> as(a.size()), bs(b.size());
        // Element (1, 2) of A is stored at 1 * 19 + 2 = 21 plainly and at 2 * 37 + 1 = 75 when
        // transposed.
        for (int64_t i = 0; i < m; ++i)
          for (int64_t j = 0; j < k; ++j) as[ta ? j * m + i : i * k + j] = a[i * k + j];
        for (int64_t i = 0; i < k; ++i)
          for (int64_t j = 0; j < n; ++j) bs[tb ? j * k + i : i * n + j] = b[i * n + j];
        // The fill of -1 exposes a kernel that adds to the output or leaves an entry unwritten.
        std::vector<double> out(m * n, -1.0);
        // Two row blocks, as the threads split them.
        t->f64.product_rows(as.data(), ta, bs.data(), tb, out.data(), m, k, n, 0, 15);
        // The row range is half open, so row 15 belongs to this call. Both calls get the start of
        // the whole output, and this one must leave rows 0 to 14 as they are.
        t->f64.product_rows(as.data(), ta, bs.data(), tb, out.data(), m, k, n, 15, m);
        std::vector<float> af(as.begin(), as.end()), bf(bs.begin(), bs.end()), outf(m * n);
        t->f32.product_rows(af.data(), ta, bf.data(), tb, outf.data(), m, k, n, 0, m);
        for (int64_t i = 0; i < m; ++i)
          for (int64_t j = 0; j < n; ++j) {
            double ref = 0;
            for (int64_t c = 0; c < k; ++c) ref += a[i * k + c] * b[c * n + j];
            // A tolerance is needed because fused or reordered additions round differently from
            // the plain loop.
            EXPECT_NEAR(out[i * n + j], ref, 1e-12) << ta << tb;
            EXPECT_NEAR(outf[i * n + j], ref, 1e-4) << ta << tb;
          }
      }
}

TEST(StructuralKernels, SoftmaxOverTheMiddleAxisIsStable) {
  const int64_t outer = 2, len = 5, inner = 19;
  std::vector<float> x(outer * len * inner);
  // Exponentials of values this large overflow even a double, so a kernel that does not scale
  // first gives infinities or NaN.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 23) * 50.0f;  // up to 1100
  for (const Table* t : tables_here()) {
    // The kernel works in place, so it gets a copy and x stays intact for the reference.
    std::vector<float> y = x;
    t->f32.softmax(y.data(), outer, len, inner);
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < inner; ++j) {
        double mx = -INFINITY, sum = 0;
        for (int64_t i = 0; i < len; ++i) mx = std::max(mx, double(x[(o * len + i) * inner + j]));
        // With the maximum subtracted, the largest term is exp(0) = 1, so the sum is at least 1
        // and cannot overflow. Values of one group lie inner elements apart.
        for (int64_t i = 0; i < len; ++i) sum += std::exp(double(x[(o * len + i) * inner + j]) - mx);
        for (int64_t i = 0; i < len; ++i) {
          const double ref = std::exp(double(x[(o * len + i) * inner + j]) - mx) / sum;
          EXPECT_NEAR(y[(o * len + i) * inner + j], ref, 1e-6);
        }
      }
  }
}
