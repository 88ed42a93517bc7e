// What the structural operators share: attribute reads, dtype casts, axis moves of a
// row-major view, batched matrix products and the softmax. Eigen stays inside nd.cpp, so including
// this header costs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/addon_kind/addon_kind.h"

namespace vexo {
class IRGraph;
}

namespace vexo::addon::nd {

using Shape = std::vector<int64_t>;

// The cores this process may run on (its affinity mask): the thread budget of large products.
unsigned usable_cores();

// Attribute reads through the graph's defaults. An INTS read also takes a single INT and
// gives an empty list for an empty or absent list.
std::vector<int64_t> ints_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name);
int64_t int_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name);
double float_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name);
std::string str_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name);

// The tensor in `to` (the tensor itself when it has that dtype), values converted as NumPy's
// astype does for the values our operators meet.
Tensor cast(const Tensor& t, DType to);
// The dtype NumPy gives for arithmetic between arrays of the two dtypes.
DType promote(DType a, DType b);

// `t` viewed row-major as `view` (-1 once for the remaining extent, vexo::Error when the
// count does not fit), as NumPy's reshape.
Shape resolve_view(const Tensor& t, Shape view);
// The axes of `t` viewed as `view` in the order `perm`, as a new contiguous tensor.
Tensor permute(const Tensor& t, const Shape& view, const std::vector<int64_t>& perm);

// out[b] = op(A[b]) · op(B[b]): op(A) is m x k (stored k x m when `ta`), op(B) is k x n
// (stored n x k when `tb`); a stack of one matrix pairs with every batch entry of the other.
// The result [batch, m, n] has NumPy's matmul dtype.
Tensor batched_matmul(const Tensor& a, int64_t ba, bool ta, const Tensor& b, int64_t bb, bool tb, int64_t m,
                      int64_t k, int64_t n);

// Called on rows [g0, g1) of a product's result viewed as [batch * m, n] (`out` its storage, of
// the work dtype) once the product has written them, on the thread that wrote them.
using RowsDone = std::function<void(void* out, int64_t g0, int64_t g1)>;
// batched_matmul with `after` run on every row of the result, while the rows are still in the
// cache of the core that computed them. Only for float32 and float64 products, whose result is
// their work dtype.
Tensor batched_matmul(const Tensor& a, int64_t ba, bool ta, const Tensor& b, int64_t bb, bool tb, int64_t m,
                      int64_t k, int64_t n, const RowsDone& after);

// The softmax of `x` along `axis` (negative counts from the end), in x's dtype.
Tensor softmax(const Tensor& x, int64_t axis);
// The same in place, for a float32 or float64 tensor whose storage nothing else reads.
void softmax_inplace(Tensor& x, int64_t axis);

// Element-wise a + b or a * b with NumPy broadcasting and promotion.
Tensor add(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);

// "(1, 2, 3)" as NumPy prints a shape.
std::string shape_text(const Shape& shape);

}  // namespace vexo::addon::nd
