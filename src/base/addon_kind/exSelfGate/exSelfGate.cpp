#include "base/addon_kind/exSelfGate/exSelfGate.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exSelfGate_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> exSelfGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  const Arr x = input_at(node, inputs, 0);
  const Arr beta = number_attr(ir, node, "beta");
  const Arr gamma = number_attr(ir, node, "gamma");
  return {to_tensor(mul(x, expit(add(mul(beta, x), gamma))))};
}

}  // namespace vexo::addon
