#include "base/addon_kind/exsoftgate/exsoftgate.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exSoftGate_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  // exp meets the input first: NumPy's floating dtype of an integer's width.
  return same_as_inputs_promoted(in_shapes, in_dtypes, float_of);
}

std::vector<Tensor> exSoftGate_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  const Arr x = input_at(node, inputs, 0);
  // Unguarded: where exp overflows, tanh(inf) = 1 and y = x.
  return {to_tensor(mul(x, ew::tanh(ew::log(add(inum(1), ew::exp(x))))))};
}

}  // namespace vexo::addon
