// Reshapes and equal-constant Muls moved out of the way of element-wise operators: a Reshape
// that only feeds Reshapes, a Reshape pair in front of an Add or Mul, two Muls by one constant
// in front of an Add. Each leaves one node fewer on the path the NPU runs.
#include <algorithm>

#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  X -> Reshape(top) -> t -> Reshape -> A
//                                \-> Reshape -> B
// After:   X -> Reshape -> A,  X -> Reshape -> B
RuleResult _p_remove_top_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* top = nodes[0];
  const std::vector<NodeProto*> nodes_next = ir.next_nodes(*top);
  if (nodes_next.size() < 2) return {};
  if (is_model_output(ir, top->output(0))) return {};
  for (const NodeProto* nod : nodes_next) {
    if (nod->op_type() != "Reshape") return {};
    // A Reshape that takes its target shape from `top` would be left reading a removed tensor.
    for (int i = 1; i < nod->input_size(); ++i)
      if (nod->input(i) == top->output(0)) return {};
  }

  for (NodeProto* nod : nodes_next) nod->set_input(0, top->input(0));
  RuleResult res;
  res.nodes_rm = {top};
  return res;
}

// Before:  a -> Reshape(s) ─┐
//          b -> Reshape(s) ─┴─> Add/Mul -> Y        (a, b of one shape)
// After:   a, b -> Add/Mul -> Reshape(shape of Y) -> Y
RuleResult _p_remove_reshape_before_add(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* add = nodes[0];
  std::vector<NodeProto*> pre_reshapes;
  for (NodeProto* nod : ir.pre_nodes(*add))
    if (nod->op_type() == "Reshape" && ir.next_nodes(nod->output(0)).size() <= 1) pre_reshapes.push_back(nod);
  if (pre_reshapes.size() != 2) return {};
  NodeProto* rs0 = pre_reshapes[0];
  NodeProto* rs1 = pre_reshapes[1];
  // The removed Reshapes' outputs would lose their writer.
  if (is_model_output(ir, rs0->output(0)) || is_model_output(ir, rs1->output(0))) return {};
  const std::optional<Shape> i_shape0 = known_shape(ir, rs0->input(0));
  const std::optional<Shape> i_shape1 = known_shape(ir, rs1->input(0));
  if (!i_shape0 || !i_shape1 || *i_shape0 != *i_shape1) return {};
  const std::optional<Shape> o_shape0 = known_shape(ir, rs0->output(0));
  const std::optional<Shape> o_shape1 = known_shape(ir, rs1->output(0));
  if (!o_shape0 || !o_shape1 || *o_shape0 != *o_shape1) return {};
  // The new Reshape needs the output's sizes as its target.
  const std::optional<IntShape> o_shape_add = known_ishape(ir, add->output(0));
  if (!o_shape_add) return {};
  if (i_shape0->size() != 4 && o_shape_add->size() == 4) return {};

  if (rs0->output(0) == add->input(0)) {
    add->set_input(0, rs0->input(0));
    add->set_input(1, rs1->input(0));
  } else {
    add->set_input(0, rs1->input(0));
    add->set_input(1, rs0->input(0));
  }
  Graph g(ir);
  const std::string mid = g.op("Reshape", {Absent{}, *o_shape_add}, OpOutputs::of(add->output(0))).name;
  add->set_output(0, mid);
  RuleResult res;
  res.nodes_rm = pre_reshapes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  x -> Mul(c) ─┐
//          y -> Mul(c) ─┴─> Add -> Y        (x, y of one shape; equal constants)
// After:   x, y -> Add -> Mul(c) -> Y
RuleResult _p_remove_mul_before_add(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* add = nodes[0];
  std::vector<NodeProto*> pre_muls;
  for (NodeProto* nod : ir.pre_nodes(*add))
    if (nod->op_type() == "Mul" && ir.next_nodes(nod->output(0)).size() <= 1) pre_muls.push_back(nod);
  if (pre_muls.size() != 2) return {};
  if (is_model_output(ir, pre_muls[0]->output(0)) || is_model_output(ir, pre_muls[1]->output(0))) return {};
  const PointwiseConst pc0 = get_pointwise_const(ir, *pre_muls[0]);
  if (!pc0.const_name) return {};
  const PointwiseConst pc1 = get_pointwise_const(ir, *pre_muls[1]);
  if (!pc1.const_name) return {};
  const std::string& const0_name = *pc0.const_name;
  const std::string& var0_name = *pc0.other_name;
  const std::string& var1_name = *pc1.other_name;
  const std::optional<Shape> i_shape0 = known_shape(ir, var0_name);
  const std::optional<Shape> i_shape1 = known_shape(ir, var1_name);
  if (!i_shape0 || !i_shape1) return {};
  if (*i_shape0 != *i_shape1) return {};
  const std::optional<Tensor> const0 = ir.get_const(const0_name);
  const std::optional<Tensor> const1 = ir.get_const(*pc1.const_name);
  if (!const0 || !const1 || const0->shape() != const1->shape()) return {};
  // Values only: two stored tensors of equal contents serve alike, whatever their types.
  if (FoldValues::of(*const0).v != FoldValues::of(*const1).v) return {};

  if (pre_muls[0]->output(0) == add->input(0)) {
    add->set_input(0, var0_name);
    add->set_input(1, var1_name);
  } else {
    add->set_input(0, var1_name);
    add->set_input(1, var0_name);
  }
  Graph g(ir);
  const std::string sum = g.op("Mul", {Absent{}, const0_name}, OpOutputs::of(add->output(0))).name;
  add->set_output(0, sum);
  RuleResult res;
  res.nodes_rm = pre_muls;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
