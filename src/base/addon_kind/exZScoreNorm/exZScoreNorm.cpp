#include "base/addon_kind/exZScoreNorm/exZScoreNorm.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exZScoreNorm_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                          const std::vector<DType>& in_dtypes) {
  // The mean of an integer input is float64, and so is the result.
  return same_as_inputs_promoted(in_shapes, in_dtypes, with_float_constant);
}

std::vector<Tensor> exZScoreNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters*, const QuantTab*) {
  const std::vector<int64_t> axes = axes_attr(ir, node, "axes");
  const Arr eps = number_attr(ir, node, "eps");
  const bool affine = ir.get_attr(node, "elementwise_affine").as_int() != 0;
  const Arr x = input_at(node, inputs, 0);
  const Arr data_mean = mean(x, axes);
  const Arr data_mean_squared = square(data_mean);
  const Arr data_squared_mean = mean(square(x), axes);
  // The variance as the mean of the squares less the squared mean.
  const Arr std_dev = ew::sqrt(add(sub(data_squared_mean, data_mean_squared), eps));
  Arr y = div(sub(x, data_mean), std_dev);
  if (affine) y = add(mul(y, input_at(node, inputs, 1)), input_at(node, inputs, 2));
  return {to_tensor(y)};
}

}  // namespace vexo::addon
