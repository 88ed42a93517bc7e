// The NPU runs a 4-D softmax along axis 1 or 3 only; other axes are moved to axis 1.
#include "api/rules/dims/dims_rules.h"

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[s0, s1, s2, s3] -> exSoftmax13(axis 0 or 2) -> Y
// After, when one of s0..s2 is 1 (a free reshape brings the axis to 1):
//          X -> Reshape([pre, s_axis, post, s3]) -> exSoftmax13(axis 1) -> Reshape(X's shape) -> Y
// After, otherwise:
//          X -> Transpose(swap axis, 1) -> exSoftmax13(axis 1) -> Transpose(swap back) -> Y
RuleResult _p_fix_softmax_axis(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* softmax = nodes[0];
  int64_t axis = ir.get_attr(*softmax, "axis").as_int();
  const std::optional<IntShape> input_s = known_ishape(ir, softmax->input(0));
  if (!input_s || input_s->size() != 4) return {};
  // A negative axis counts from the end; used as a position it would pick another axis.
  if (axis < 0) axis += 4;
  if (axis < 0 || axis > 3) return {};
  if (axis == 1 || axis == 3) return {};
  const std::vector<int64_t> s(input_s->begin(), input_s->end());
  if (s[static_cast<size_t>(axis)] == 1) return {};
  const int64_t new_axis = 1;
  const OpAttrs sm_attrs = {{"axis", AttrValue(new_axis)}};
  std::vector<std::optional<std::string>> outputs(softmax->output().begin(), softmax->output().end());

  Graph g(ir);
  if (s[0] == 1 || s[1] == 1 || s[2] == 1) {
    std::vector<int64_t> new_shape = {1, s[static_cast<size_t>(axis)], 1, s[3]};
    for (int64_t i = 0; i < axis; ++i) new_shape[0] *= s[static_cast<size_t>(i)];
    for (int64_t i = axis + 1; i < 3; ++i) new_shape[2] *= s[static_cast<size_t>(i)];
    const std::string softmax_in = g.op("Reshape", {softmax->input(0), new_shape}).name;
    const std::string new_softmax = g.op("exSoftmax13", {softmax_in}, {}, std::nullopt, softmax->name(), sm_attrs).name;
    g.op("Reshape", {new_softmax, s}, OpOutputs::of(outputs));
  } else {
    const std::vector<int64_t> perm = axis == 0 ? std::vector<int64_t>{1, 0, 2, 3} : std::vector<int64_t>{0, 2, 1, 3};
    std::vector<int64_t> perm_inv(4);
    for (size_t i = 0; i < 4; ++i) perm_inv[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
    const std::string softmax_in = g.op("Transpose", {softmax->input(0)}, {}, std::nullopt, std::nullopt,
                                        {{"perm", AttrValue(perm)}}).name;
    const std::string new_softmax = g.op("exSoftmax13", {softmax_in}, {}, std::nullopt, softmax->name(), sm_attrs).name;
    g.op("Transpose", {new_softmax}, OpOutputs::of(outputs), std::nullopt, std::nullopt, {{"perm", AttrValue(perm_inv)}});
  }
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
