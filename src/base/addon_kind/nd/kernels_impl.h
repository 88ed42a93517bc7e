// Body of the kernel translation units; VEXO_KERNEL_TABLE names the table they define.
// Included only by the kernels_*.cpp files.
#include <Eigen/Core>

#include "base/addon_kind/nd/kernels.h"

namespace vexo::addon::nd::kernels {

namespace {

template <typename T>
using MatR = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

template <typename T>
void product_rows(const T* a, bool ta, const T* b, bool tb, T* out, int64_t m, int64_t k, int64_t n, int64_t r0,
                  int64_t r1) {
  const int64_t rows = r1 - r0;
  Eigen::Map<MatR<T>> c(out + r0 * n, rows, n);
  Eigen::Map<const MatR<T>> bm(b, tb ? n : k, tb ? k : n);
  if (ta) {
    Eigen::Map<const MatR<T>> am(a, k, m);
    if (tb) c.noalias() = am.middleCols(r0, rows).transpose() * bm.transpose();
    else c.noalias() = am.middleCols(r0, rows).transpose() * bm;
  } else {
    Eigen::Map<const MatR<T>> am(a + r0 * k, rows, k);
    if (tb) c.noalias() = am * bm.transpose();
    else c.noalias() = am * bm;
  }
}

// The stable form: the largest entry of each slice becomes exp(0) before normalising. Rows
// of the [len, inner] block are walked in memory order, so every step is a vector operation.
// The sum is kept in double: a float32 one walked in order drifts by a rounding per row,
// many times float32's error over the thousands of keys of an attention layer.
template <typename T>
void softmax(T* x, int64_t outer, int64_t len, int64_t inner) {
  using Row = Eigen::Array<T, 1, Eigen::Dynamic>;
  if (len == 0 || inner == 0) return;
  Row mx(inner);
  Eigen::Array<double, 1, Eigen::Dynamic> sum(inner);
  for (int64_t o = 0; o < outer; ++o) {
    T* block = x + o * len * inner;
    mx = Eigen::Map<const Row>(block, inner);
    for (int64_t i = 1; i < len; ++i) mx = mx.max(Eigen::Map<const Row>(block + i * inner, inner));
    sum.setZero();
    for (int64_t i = 0; i < len; ++i) {
      Eigen::Map<Row> row(block + i * inner, inner);
      row = (row - mx).exp();
      sum += row.template cast<double>();
    }
    const Row total = sum.template cast<T>();
    for (int64_t i = 0; i < len; ++i) Eigen::Map<Row>(block + i * inner, inner) /= total;
  }
}

}  // namespace

const Table& VEXO_KERNEL_TABLE() {
  static const Table table{{&product_rows<float>, &softmax<float>}, {&product_rows<double>, &softmax<double>}};
  return table;
}

}  // namespace vexo::addon::nd::kernels
