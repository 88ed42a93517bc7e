// float32 products on OpenBLAS's sgemm (the scipy-openblas32 package: its header, its shared
// library, every symbol prefixed scipy_). Its GEMM is faster per core than Eigen's on the
// products of transformer blocks. Compiled alone: only this source sees the package's headers.
#include <cblas.h>

#include <climits>

#include "base/addon_kind/nd/kernels.h"

namespace vexo::addon::nd::kernels {

namespace {

// The Eigen product of the table OpenBLAS was put in front of, for sizes beyond sgemm's 32-bit
// ones.
void (*fallback_f32)(const float*, bool, const float*, bool, float*, int64_t, int64_t, int64_t, int64_t,
                     int64_t) = nullptr;

void sgemm_rows(const float* a, bool ta, const float* b, bool tb, float* out, int64_t m, int64_t k, int64_t n,
                int64_t r0, int64_t r1) {
  const int64_t rows = r1 - r0;
  if (rows <= 0 || n <= 0) return;
  if (m > INT_MAX || k > INT_MAX || n > INT_MAX) {
    fallback_f32(a, ta, b, tb, out, m, k, n, r0, r1);
    return;
  }
  // Rows r0.. of op(A): columns r0.. of the stored [k, m] A, or its rows r0.. when stored [m, k].
  scipy_cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                    static_cast<blasint>(rows), static_cast<blasint>(n), static_cast<blasint>(k), 1.0f,
                    ta ? a + r0 : a + r0 * k, static_cast<blasint>(ta ? m : k), b, static_cast<blasint>(tb ? k : n),
                    0.0f, out + r0 * n, static_cast<blasint>(n));
}

}  // namespace

Table with_blas(const Table& eigen) {
  // One thread per call: the callers split large products over threads of their own (as many
  // as the process may use CPUs), and OpenBLAS's pool would spin on after each product.
  scipy_openblas_set_num_threads(1);
  fallback_f32 = eigen.f32.product_rows;
  Table out = eigen;
  out.f32.product_rows = &sgemm_rows;
  return out;
}

}  // namespace vexo::addon::nd::kernels
