/*
 * Halves the channel-like axis of a tensor and gates one half by the other. The shape function
 * predicts the halved shape and the dtype, and the compute builds the tensor from the same `axis`
 * attribute.
 */
#include "base/addon_kind/exgate/exgate.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exGate_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<DType>& in_dtypes) {
  if (in_shapes.empty() || in_dtypes.empty()) throw IndexError("exGate_shape_infer: no input shape");
  DimList s = in_shapes[0];
  // The cast needs a non-negative axis, which norm_axis has to supply from the attribute and the
  // rank.
  const size_t axis = static_cast<size_t>(norm_axis(ir.get_attr(node, "axis").as_int(), s.size()));
  // An open dimension stays open and skips the parity check; [2, 6, 8] on axis 1 becomes [2, 3,
  // 8].
  if (s[axis]) {
    if (*s[axis] % 2 != 0)
      throw Error("exGate_shape_infer: input shape error, the axis shape must be even, but got " +
                  std::to_string(*s[axis]));
    *s[axis] /= 2;
  }
  // The sigmoid of an integer half gives NumPy's floating dtype of its width, and so does the product.
  return {{s}, {is_int_or_bool_dtype(in_dtypes[0]) ? float_of(in_dtypes[0]) : in_dtypes[0]}};
}

std::vector<Tensor> exGate_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                 Inters*, const QuantTab*) {
  const Arr x = input_at(node, inputs, 0);
  const int64_t axis = ir.get_attr(node, "axis").as_int();
  // The flag picks the half: a pair (2, 0) along the axis gives 2 * sigmoid(0) = 1.
  return {to_tensor(mul(take_half(x, axis, false), expit(take_half(x, axis, true))))};
}

}  // namespace vexo::addon
