/*
 * Computes a self-gated activation as whole-array arithmetic, with a shape function that needs no
 * values.
 */
#include "base/addon_kind/exHardSelfGate/exHardSelfGate.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exHardSelfGate_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                            const std::vector<DType>& in_dtypes) {
  return same_as_inputs_promoted(in_shapes, in_dtypes, with_float_constant);
}

std::vector<Tensor> exHardSelfGate_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                         Inters*, const QuantTab*) {
  const Arr x = input_at(node, inputs, 0);
  const Arr z = add(mul(num(1.0 / 6.0), x), num(0.5));
  // The minimum caps the ramp before the maximum floors it: x = 1.5 gives z = 0.75 and returns
  // 1.125; x = 6 gives z = 1.5, capped to 1, and returns 6.
  return {to_tensor(mul(x, maximum(inum(0), minimum(inum(1), z))))};
}

}  // namespace vexo::addon
