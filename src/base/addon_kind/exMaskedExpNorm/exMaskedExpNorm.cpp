#include "base/addon_kind/exMaskedExpNorm/exMaskedExpNorm.h"

#include <cmath>

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exMaskedExpNorm_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                             const std::vector<DType>& in_dtypes) {
  if (in_shapes.empty() || in_dtypes.empty()) throw IndexError("exMaskedExpNorm_shape_infer: no input shape");
  // The plain float put into masked positions makes an integer input float64.
  return {{in_shapes[0]}, {float_result(in_dtypes[0], DType::DOUBLE)}};
}

std::vector<Tensor> exMaskedExpNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                          Inters*, const QuantTab*) {
  // Not -inf: the value the NPU writes into masked positions before the maximum.
  const Arr minus_inf_bound = num(-65536.0);
  const Arr beta = num(1e-06);
  Arr x = input_at(node, inputs, 0);
  const Arr mask = input_at(node, inputs, 1);
  if (x.shape.size() != mask.shape.size())
    throw Error("exMaskedExpNorm '" + node.name() + "': the mask has " + std::to_string(mask.shape.size()) +
                " dimensions, the data " + std::to_string(x.shape.size()));
  const Arr masked = equal(mask, number_attr(ir, node, "mask_value"));
  x = where(masked, minus_inf_bound, x);
  const std::vector<int64_t> axis{ir.get_attr(node, "axis").as_int()};
  Arr tmp = ew::exp(sub(x, amax(x, axis)));
  tmp = where(masked, inum(0), tmp);
  // A wholly masked slice becomes uniform, as a softmax over its equal suppression values is;
  // each slice by itself, so that one masked row does not divide zero by zero.
  const Arr empty = equal(sum(tmp, axis), inum(0));
  tmp = where(empty, add(tmp, beta), tmp);
  return {to_tensor(div(tmp, sum(tmp, axis)))};
}

}  // namespace vexo::addon
