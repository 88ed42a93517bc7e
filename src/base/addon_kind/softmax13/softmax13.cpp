#include "base/addon_kind/softmax13/softmax13.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

namespace {

struct Shifted {
  Arr shifted;  // x - max(x)
  Arr s;        // sum(exp(x - max(x)))
};

// Subtracting the maximum keeps every exponent at or below 0.
Shifted shifted_sum(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Arr* tmp_out) {
  const Arr x = input_at(node, inputs, 0);
  const std::vector<int64_t> axis{ir.get_attr(node, "axis").as_int()};
  Arr shifted = sub(x, amax(x, axis));
  Arr tmp = ew::exp(shifted);
  Arr s = sum(tmp, axis);
  if (tmp_out) *tmp_out = std::move(tmp);
  return {std::move(shifted), std::move(s)};
}

}  // namespace

ShapeInferResult softmax13_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                       const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> softmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                    Inters*, const QuantTab*) {
  Arr tmp;
  Shifted r = shifted_sum(ir, node, inputs, &tmp);
  return {to_tensor(div(tmp, r.s))};
}

std::vector<Tensor> logsoftmax13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters*, const QuantTab*) {
  Shifted r = shifted_sum(ir, node, inputs, nullptr);
  return {to_tensor(sub(r.shifted, ew::log(r.s)))};
}

}  // namespace vexo::addon
