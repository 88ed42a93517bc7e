#include "outside/addon_kind/gelu/gelu.h"

#include <cmath>

#include "base/addon_kind/float_convert.h"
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
  // float32 arithmetic throughout, as the NPU's reference does.
  std::vector<float> v = to_floats(x, "exGelu");
  const float inv_sqrt2 = 0.70710678118654752440f;
  for (float& e : v) e = 0.5f * e * (1.0f + std::erf(e * inv_sqrt2));
  return {from_floats(v, x.shape(), x.dtype())};
}

}  // namespace vexo::addon
