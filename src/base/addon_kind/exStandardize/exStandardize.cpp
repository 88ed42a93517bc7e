#include "base/addon_kind/exStandardize/exStandardize.h"

#include "base/addon_kind/ew/op_args.h"
#include "common/pytext.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exStandardize_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                           const std::vector<DType>& in_dtypes) {
  // Every mode's statistic of an integer input (a mean, or a sum that meets the float eps or a
  // square root) is float64, and so is the result.
  return same_as_inputs_promoted(in_shapes, in_dtypes, with_float_constant);
}

std::vector<Tensor> exStandardize_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                        Inters* inters, const QuantTab* quant_tab) {
  const AttrValue mode_attr = ir.get_attr(node, "mode");
  const Arr eps = number_attr(ir, node, "eps");
  const std::vector<int64_t> axes = axes_attr(ir, node, "axes");
  const Arr x = input_at(node, inputs, 0);
  // An empty input name is ONNX's omitted optional input: no scale, or no shift.
  auto given = [&](int i) {
    return inputs.size() > static_cast<size_t>(i) && !(node.input_size() > i && node.input(i).empty());
  };
  const Arr weight = given(1) ? input_at(node, inputs, 1) : inum(1);
  const Arr bias = given(2) ? input_at(node, inputs, 2) : inum(0);

  const std::string mode = mode_attr.kind() == AttrValue::Kind::STRING ? mode_attr.as_str() : std::string();
  Arr y;
  if (mode == "layer" && ir.npu_target == "t3") {
    // The NPU keeps the centred value, the reciprocal deviation and the result as int16.
    auto fq = [&](const Arr& a, const char* name) {
      return from_tensor(fake_quant(to_tensor(a), name, ir, node, inters, quant_tab, "int16", "sym"));
    };
    Arr xu = fq(sub(x, mean(x, axes)), "xu");
    Arr recip = fq(div(inum(1), ew::sqrt(add(mean(mul(xu, xu), axes), eps))), "recip");
    y = fq(mul(xu, recip), "y");
  } else if (mode == "layer") {
    Arr xu = sub(x, mean(x, axes));
    y = div(xu, ew::sqrt(add(mean(mul(xu, xu), axes), eps)));
  } else if (mode == "rms") {
    y = div(x, ew::sqrt(add(mean(mul(x, x), axes), eps)));
  } else if (mode == "mean_var") {
    Arr m = mean(x, axes);
    y = div(sub(x, m), ew::sqrt(add(sub(mean(mul(x, x), axes), mul(m, m)), eps)));
  } else if (mode == "pixel") {
    y = div(x, ew::sqrt(add(sum(mul(x, x), axes), eps)));
  } else if (mode == "l1") {
    y = div(x, maximum(sum(ew::abs(x), axes), eps));
  } else if (mode == "l2") {
    y = div(x, maximum(ew::sqrt(sum(mul(x, x), axes)), eps));
  } else {
    throw Error(pytext::format("exStandardize '{}': mode {} is none of 'layer', 'rms', 'mean_var', 'pixel', 'l1', 'l2'",
                               {node.name(), mode_attr.repr()}));
  }
  return {to_tensor(add(mul(y, weight), bias))};
}

}  // namespace vexo::addon
