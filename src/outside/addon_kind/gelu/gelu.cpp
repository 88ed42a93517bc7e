#include "outside/addon_kind/gelu/gelu.h"

#include <cmath>

#include "base/addon_kind/float_convert.h"
#include "common/parallel.h"
#include "outside/addon_kind/op_inputs.h"

namespace vexo::addon {

ShapeInferResult gelu_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                  const std::vector<DType>& in_dtypes) {
  return {in_shapes, in_dtypes};
}

std::vector<Tensor> gelu_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                               const QuantTab*) {
  const Tensor& x = required_input(inputs_by_slot(node, inputs), 0, node, "data");
  if (!is_float_dtype(x.dtype()))
    throw Error("exGelu '" + node.name() + "': the input is " + dtype_name(x.dtype()) + ", not a floating type");
  if (x.dtype() == DType::DOUBLE) {
    Tensor y(DType::DOUBLE, x.shape());
    const double* in = x.data<double>();
    double* out = y.data<double>();
    for (int64_t i = 0; i < x.numel(); ++i) out[i] = 0.5 * in[i] * (1.0 + std::erf(in[i] / std::sqrt(2.0)));
    return {y};
  }
  // float32 arithmetic throughout, as the NPU's reference does. Each element is computed on
  // its own, so cutting the range over the pool's threads gives the same bits; erff is slow
  // enough (some 15 ns an element) for a transformer's activations to be worth it.
  auto gelu = [](const float* in, float* out, int64_t lo, int64_t hi) {
    const float inv_sqrt2 = 0.70710678118654752440f;
    for (int64_t i = lo; i < hi; ++i) {
      const float e = in[i];
      out[i] = 0.5f * e * (1.0f + std::erf(e * inv_sqrt2));
    }
  };
  constexpr int64_t kGrain = 1 << 13;
  if (x.dtype() == DType::FLOAT) {
    // Straight from the input into the result: no float32 copies on the way.
    Tensor y = Tensor::uninitialized(DType::FLOAT, x.shape());
    const float* in = x.data<float>();
    float* out = y.data<float>();
    for_chunks(x.numel(), kGrain, [&](int64_t lo, int64_t hi) { gelu(in, out, lo, hi); });
    return {y};
  }
  std::vector<float> v = to_floats(x, "exGelu");
  float* pv = v.data();
  for_chunks(static_cast<int64_t>(v.size()), kGrain, [&](int64_t lo, int64_t hi) { gelu(pv, pv, lo, hi); });
  return {from_floats(v, x.shape(), x.dtype())};
}

}  // namespace vexo::addon
