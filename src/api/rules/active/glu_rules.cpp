// The gated linear unit: Split, Sigmoid and Mul as one exGate, and every exGate brought to
// the 4-D, channel-split form the NPU runs.
#include <string>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

void set_axis(NodeProto& n, int64_t axis) {
  onnx::AttributeProto* a = n.add_attribute();
  a->set_name("axis");
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(axis);
}

int64_t axis_attr(const IRGraph& ir, const NodeProto& n) {
  const AttrValue v = ir.get_attr(n, "axis");
  return v.kind() == AttrValue::Kind::INT ? v.as_int() : 0;
}

}  // namespace

// Before:  X -> Split(axis) -> A, B;  B -> Sigmoid -> S;  Mul(A, S) -> Y      A and B alike
// After:   X -> exGate(axis) -> Y         axis made non-negative; named <sigmoid>_2glu
RuleResult _p_fuse_split_sigmoid_mul_to_glu(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* split = nodes[0];
  NodeProto* sigmoid = nodes[1];
  NodeProto* mul = nodes[2];
  const std::optional<Shape> in_shape = known_shape(ir, split->input(0));
  if (!in_shape) return {};
  int64_t axis = axis_attr(ir, *split);
  if (axis < 0) axis += static_cast<int64_t>(in_shape->size());
  if (split->output_size() != 2) return {};
  const std::optional<Shape> s0 = known_shape(ir, split->output(0)), s1 = known_shape(ir, split->output(1));
  if (!s0 || !s1 || *s0 != *s1) return {};
  if (sigmoid->input(0) != split->output(1)) return {};
  if (ir.next_nodes(*sigmoid).size() != 1 || ir.next_nodes(*split).size() != 2) return {};
  // The three nodes are only consecutive: the Mul must read both the gate and the first half.
  if (mul->input_size() != 2) return {};
  const bool reads_halves = (mul->input(0) == split->output(0) && mul->input(1) == sigmoid->output(0)) ||
                            (mul->input(1) == split->output(0) && mul->input(0) == sigmoid->output(0));
  if (!reads_halves || !chain_is_closed(ir, nodes)) return {};

  auto glu = std::make_unique<NodeProto>();
  glu->set_op_type("exGate");
  glu->add_input(split->input(0));
  glu->add_output(mul->output(0));
  glu->set_name(node_name_join(ir, sigmoid->name(), "_2glu"));
  set_axis(*glu, axis);
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(glu));
  return res;
}

// Before:  X[..., C at axis, ...] -> exGate(axis) -> Y
// After:   X -> Reshape([before, C, first after, rest after]) -> exGate(axis 1) -> Reshape(Y's shape) -> Y
RuleResult _p_standardize_4d_glu(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* glu = nodes[0];
  int64_t axis = axis_attr(ir, *glu);
  const std::optional<IntShape> in_shape = known_ishape(ir, glu->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, glu->output(0));
  // An unknown shape (a scalar included) cannot be folded.
  if (!in_shape || !out_shape) return {};
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  if (rank == 4 && axis == 1) return {};

  std::vector<int64_t> new_shape(4, 1);
  for (int64_t i = 0; i < axis; ++i) new_shape[0] *= (*in_shape)[i];
  new_shape[1] = (*in_shape)[axis];
  const int64_t after = rank - axis - 1;
  if (after == 1) {
    new_shape[3] = (*in_shape)[axis + 1];
  } else if (after >= 2) {
    new_shape[2] = (*in_shape)[axis + 1];
    for (int64_t i = axis + 2; i < rank; ++i) new_shape[3] *= (*in_shape)[i];
  }

  Graph g(ir);
  const std::string rs = g.op("Reshape", {glu->input(0), new_shape}).name;
  const std::string new_glu = g.op("exGate", {rs}, {}, std::nullopt, std::nullopt, {{"axis", int64_t{1}}}).name;
  std::vector<std::optional<std::string>> outs(glu->output().begin(), glu->output().end());
  g.op("Reshape", {new_glu, *out_shape}, OpOutputs::of(outs));
  RuleResult res;
  res.nodes_rm = {glu};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_active
