// The inner loops of the products and the softmax, compiled three times: for the baseline
// x86-64 instruction set, for AVX2 with FMA and for AVX-512, chosen once at run time by what
// the CPU offers. The float32 products go to OpenBLAS, which picks its own kernels by CPU.
#pragma once

#include <cstdint>

namespace vexo::addon::nd::kernels {

template <typename T>
struct Ops {
  // Rows [r0, r1) of op(A) · op(B); see batched_matmul for the layouts.
  void (*product_rows)(const T* a, bool ta, const T* b, bool tb, T* out, int64_t m, int64_t k, int64_t n, int64_t r0,
                       int64_t r1);
  // In place, over the middle axis of [outer, len, inner].
  void (*softmax)(T* x, int64_t outer, int64_t len, int64_t inner);
};

// Multiply-adds below which a product (or an attention block) runs on the calling thread alone:
// about a tenth of a millisecond of work, some ten times what starting a thread costs.
inline constexpr double kThreadedWork = 3e6;

struct Table {
  Ops<float> f32;
  Ops<double> f64;
};

const Table& generic_table();
const Table& avx2_table();
const Table& avx512_table();
// The table with its float32 products on OpenBLAS (Eigen's kept for what sgemm does not take).
Table with_blas(const Table& eigen);
// The table for this CPU, float32 products on OpenBLAS.
const Table& best();

}  // namespace vexo::addon::nd::kernels
