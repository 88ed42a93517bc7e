// A ReduceSum over one axis of a 4-D tensor as a Conv of ones, which the NPU runs fast.
#include "api/rules/dims/dims_rules.h"

#include "api/node_kit/node_kit.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[N, C, H, W] -> ReduceSum(axes [a]) -> Y
// After:   X -> Conv(ones) -> Y                         (a = 1: [1, C, 1, 1]; a = 2 or 3 with a
//                                                       summed size up to 7: depthwise, group C)
//          X -> Transpose(swap a, 1) -> Conv(ones [1, S, 1, 1]) -> Transpose -> Y   (longer sums)
// With keepdims 0 a Reshape to Y's shape follows. Kernels longer than 7 run badly, so a long
// sum is moved onto the channel axis instead.
RuleResult _p_convert_reduce_sum_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reduce_sum = nodes[0];
  const std::optional<DType> i_dtype = ir.get_dtype(reduce_sum->input(0));
  // onnxruntime has no float64 Conv.
  if (i_dtype != DType::FLOAT && i_dtype != DType::FLOAT16) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, reduce_sum->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, reduce_sum->output(0));
  if (!in_shape || !out_shape) return {};
  // Computed axes have no value to build the kernel from.
  if (computed_input(ir, *reduce_sum, 1)) return {};
  const std::vector<int64_t> axes = get_reduce_axes(ir, *reduce_sum);
  const int64_t keepdims = ir.get_attr(*reduce_sum, "keepdims").as_int();
  if (in_shape->size() != 4 || axes.size() != 1) return {};
  int64_t axis = axes[0];
  if (axis < 0) axis += 4;
  if (axis <= 0 || axis >= 4) return {};
  const auto& s = *in_shape;
  int64_t ch = axis == 1 ? 1 : s[1];
  std::vector<int64_t> k_shape = {ch, 1, 1, 1};
  k_shape[static_cast<size_t>(axis)] = s[static_cast<size_t>(axis)];
  std::optional<std::vector<int64_t>> perm;
  if (k_shape[2] > 7 || k_shape[3] > 7) {
    perm = std::vector<int64_t>{0, 1, 2, 3};
    (*perm)[1] = axis;
    (*perm)[static_cast<size_t>(axis)] = 1;
    k_shape = {1, s[static_cast<size_t>(axis)], 1, 1};
    ch = 1;
  }
  int64_t numel = 1;
  for (int64_t d : k_shape) numel *= d;
  // The kernel in the data's own type: a Conv takes no float32 weight for float16 data.
  const Tensor weight = const_like(ir, reduce_sum->input(0), Tensor::Shape(k_shape.begin(), k_shape.end()),
                                   std::vector<double>(static_cast<size_t>(numel), 1.0));

  Graph g(ir);
  const std::string& out = reduce_sum->output(0);
  std::string cur = reduce_sum->input(0);
  if (perm) cur = g.op("Transpose", {cur}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(*perm)}}).name;
  cur = g.op("Conv", {cur, weight}, {}, out, reduce_sum->name() + "_2conv",
             {{"auto_pad", AttrValue("NOTSET")},
              {"strides", AttrValue(std::vector<int64_t>{1, 1})},
              {"kernel_shape", AttrValue(std::vector<int64_t>{k_shape[2], k_shape[3]})},
              {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})},
              {"group", AttrValue(ch)}}).name;
  if (perm) cur = g.op("Transpose", {cur}, {}, out, std::nullopt, {{"perm", AttrValue(*perm)}}).name;
  if (keepdims == 0) {
    g.op("Reshape", {cur, std::vector<int64_t>(out_shape->begin(), out_shape->end())}, OpOutputs::of(out));
  } else {
    g.nodes.back()->set_output(0, out);
  }
  RuleResult res;
  res.nodes_rm = {reduce_sum};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
