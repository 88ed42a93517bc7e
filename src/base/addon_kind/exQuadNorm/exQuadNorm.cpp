/*
 * Normalises by root mean square without subtracting the mean, using one `eps` attribute and two
 * inputs, data and weight.
 */
#include "base/addon_kind/exQuadNorm/exQuadNorm.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exQuadNorm_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  // The mean of an integer input's squares is float64, and so is the result.
  return same_as_inputs_promoted(in_shapes, in_dtypes, with_float_constant);
}

std::vector<Tensor> exQuadNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  const Arr eps = number_attr(ir, node, "eps");
  const Arr x = input_at(node, inputs, 0);
  const Arr weight = input_at(node, inputs, 1);
  // A positive eps inside the root keeps r finite for an all-zero slice. With negligible eps, [3,
  // 4] has mean square 12.5, so r is about 0.283 and x * r about [0.849, 1.131].
  const Arr r = reciprocal(ew::sqrt(add(mean(square(x), {-1}), eps)));
  return {to_tensor(mul(mul(x, r), weight))};
}

}  // namespace vexo::addon
