#include "base/addon_kind/exSelfGate/exSelfGate.h"

#include <cmath>

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exSelfGate_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> exSelfGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  if (inputs.empty()) input_at(node, inputs, 0);  // throws, naming the node
  const Arr beta = number_attr(ir, node, "beta");
  const Arr gamma = number_attr(ir, node, "gamma");
  if (inputs[0].dtype() == DType::FLOAT) {
    // The formula below for a float32 array, fused: each step rounded to float32 as the
    // array arithmetic rounds it, the sigmoid in double, so the values are the same.
    const double b = beta.v[0], g = gamma.v[0];
    const Tensor& in = inputs[0];
    Tensor out(DType::FLOAT, in.shape());
    const float* px = in.data<float>();
    float* po = out.data<float>();
    for_chunks(in.numel(), 1 << 16, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) {
        const double x = px[i];
        const float t = static_cast<float>(static_cast<double>(static_cast<float>(b * x)) + g);
        const float s = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(t))));
        po[i] = static_cast<float>(x * static_cast<double>(s));
      }
    });
    return {out};
  }
  const Arr x = input_at(node, inputs, 0);
  return {to_tensor(mul(x, expit(add(mul(beta, x), gamma))))};
}

}  // namespace vexo::addon
