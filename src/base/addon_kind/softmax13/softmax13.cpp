#include "base/addon_kind/softmax13/softmax13.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/addon_kind/ew/op_args.h"
#include "common/parallel.h"

namespace vexo::addon {

using namespace ew;

namespace {

struct Shifted {
  Arr shifted;  // x - max(x)
  Arr s;        // sum(exp(x - max(x)))
};

// Subtracting the maximum keeps every exponent at or below 0.
Shifted shifted_sum(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Arr* tmp_out) {
  const Arr x = input_at(node, inputs, 0);
  const std::vector<int64_t> axis{ir.get_attr(node, "axis").as_int()};
  Arr shifted = sub(x, amax(x, axis));
  Arr tmp = ew::exp(shifted);
  Arr s = sum(tmp, axis);
  if (tmp_out) *tmp_out = std::move(tmp);
  return {std::move(shifted), std::move(s)};
}

// The softmax of a float32 tensor along `axis` in one pass per row, each step rounded as the
// array arithmetic of `shifted_sum` rounds it: x - max and the quotient in double, then to
// float32; exp in double with the C library's exp, to float32; the sum of a trailing axis
// pairwise in float32, of any other axis in order.
Tensor softmax_f32(const Tensor& in, int64_t axis) {
  const auto& shape = in.shape();
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  const int64_t n = shape[axis];
  Tensor out = Tensor::uninitialized(DType::FLOAT, shape);  // every row is written whole
  const float* px = in.data<float>();
  float* po = out.data<float>();
  // Rows (an outer index with an inner one): each is computed whole, so the cut changes nothing.
  for_chunks(outer * inner, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, n)), [&](int64_t lo, int64_t hi) {
    std::vector<float> e(static_cast<size_t>(n));
    for (int64_t r = lo; r < hi; ++r) {
      const int64_t o = r / inner, i = r % inner;
      const float* x = px + o * n * inner + i;
      float* y = po + o * n * inner + i;
      double m = -std::numeric_limits<double>::infinity();
      bool nan = false;
      for (int64_t k = 0; k < n; ++k) {
        const double v = x[k * inner];
        if (std::isnan(v)) nan = true;
        else m = std::max(m, v);
      }
      if (nan) m = std::numeric_limits<double>::quiet_NaN();
      for (int64_t k = 0; k < n; ++k) {
        const float sh = static_cast<float>(static_cast<double>(x[k * inner]) - m);
        e[k] = static_cast<float>(std::exp(static_cast<double>(sh)));
      }
      double s;
      if (inner == 1) {
        s = ew::sum_run(e.data(), n);
      } else {
        s = 0.0;
        for (int64_t k = 0; k < n; ++k) s = static_cast<float>(s + static_cast<double>(e[k]));
      }
      for (int64_t k = 0; k < n; ++k) y[k * inner] = static_cast<float>(static_cast<double>(e[k]) / s);
    }
  });
  return out;
}

}  // namespace

ShapeInferResult softmax13_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                       const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> softmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                    Inters*, const QuantTab*) {
  if (!inputs.empty() && inputs[0].dtype() == DType::FLOAT && inputs[0].numel() > 0) {
    const int64_t axis = norm_axis(ir.get_attr(node, "axis").as_int(), inputs[0].shape().size());
    return {softmax_f32(inputs[0], axis)};
  }
  Arr tmp;
  Shifted r = shifted_sum(ir, node, inputs, &tmp);
  return {to_tensor(div(tmp, r.s))};
}

std::vector<Tensor> logsoftmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters*, const QuantTab*) {
  Shifted r = shifted_sum(ir, node, inputs, nullptr);
  return {to_tensor(sub(r.shifted, ew::log(r.s)))};
}

}  // namespace vexo::addon
