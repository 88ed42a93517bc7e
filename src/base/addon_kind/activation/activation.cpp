#include "base/addon_kind/activation/activation.h"

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult activation_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  // Only HardSwishHK computes, and its last factor is a plain float; the other types pass
  // their inputs through.
  const AttrValue type = ir.get_attr(node, "type", false);
  if (type.kind() == AttrValue::Kind::STRING && type.as_str() == "HardSwishHK")
    return same_as_inputs_promoted(in_shapes, in_dtypes, with_float_constant);
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> activation_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  const std::string type = ir.get_attr(node, "type").as_str();
  const Arr x = input_at(node, inputs, 0);
  if (type != "HardSwishHK") return inputs;
  // 0.16667, not 1/6: the figures of the front end's layer.
  const Arr t = minimum(maximum(add(x, inum(3)), inum(0)), inum(6));
  return {to_tensor(mul(mul(x, t), num(0.16667)))};
}

}  // namespace vexo::addon
