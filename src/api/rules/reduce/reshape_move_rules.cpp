// Reshapes and equal-constant Muls moved out of the way of element-wise operators: a Reshape
// that only feeds Reshapes, the Reshapes around an Add, Mul or Div, a Reshape pair in front of
// an Add or Mul, two Muls by one constant in front of an Add. Each leaves fewer nodes on the
// path the NPU runs.
#include <algorithm>

#include "api/model_net/graph_edit_readers.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/pointwise_const.h"
#include "api/vexo_utils/reshape_parts.h"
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
    // A target computed at run time, or a 0 that copies a dimension, reads `top`'s output
    // shape, which X does not have.
    if (reshape_reads_input_dims(ir, *nod)) return {};
  }
  // A target shape fed at run time would lose its only reader.
  if (leaves_graph_input_unread(ir, {top}, {top->input(0)})) return {};
  // The readers may stand in If branches, which then read X too.
  if (!bodies_can_read(ir, top->output(0), top->input(0))) return {};

  rewire_readers(ir, nodes_next, top->output(0), top->input(0));
  RuleResult res;
  res.nodes_rm = {top};
  return res;
}

// Before:  X -> Reshape -> Add/Mul/Div(B) -> Reshape(back to X's shape) -> Y
// After:   X -> Add/Mul/Div(B') -> Y
// B' is B in X's layout: a constant reshaped (and tiled where it broadcast over part of a
// merged axis), any other tensor behind a Reshape of its own.
RuleResult _p_remove_reshape_after_add(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* add = nodes[0];
  NodeProto* reshape0 = nullptr;
  for (NodeProto* nod : ir.pre_nodes(*add)) {
    if (nod->op_type() != "Reshape" || ir.next_nodes(*nod).size() != 1) continue;
    if (add->input(0) != nod->output(0)) return {};
    reshape0 = nod;
  }
  if (!reshape0) return {};
  std::vector<NodeProto*> reshapes_out;
  // A Reshape that takes the result as its target shape holds other data.
  for (NodeProto* nod : ir.next_nodes(*add))
    if (nod->op_type() == "Reshape" && nod->input(0) == add->output(0)) reshapes_out.push_back(nod);
  if (reshapes_out.empty()) return {};
  const std::optional<IntShape> i_shape_reshape0 = known_ishape(ir, reshape0->input(0));
  if (!i_shape_reshape0) return {};
  NodeProto* reshape1 = nullptr;
  for (NodeProto* nod : reshapes_out)
    if (known_ishape(ir, nod->output(0)) == i_shape_reshape0) {
      reshape1 = nod;
      break;
    }
  if (!reshape1) return {};
  const int another_in_idx = reshape0->output(0) == add->input(0) ? 1 : 0;
  const std::string another_in = add->input(another_in_idx);
  // That operand would read a removed tensor.
  if (another_in == reshape0->output(0)) return {};
  const bool another_in_is_const = ir.consts.count(another_in) > 0;
  const std::optional<IntShape> i_shape_reshape1 = known_ishape(ir, reshape1->input(0));
  if (!i_shape_reshape1) return {};
  if (i_shape_reshape0->size() != 4 && i_shape_reshape1->size() == 4) return {};
  if (ir.next_nodes(*add).size() > 1) return {};

  const std::string add_out = add->output(0);
  const int rm_reshape_num = 2;
  int insert_reshape_num = 0;
  const std::vector<NodeProto*> another_pre = ir.pre_nodes(another_in);
  if (!another_pre.empty() && another_pre[0]->op_type() != "Reshape") ++insert_reshape_num;
  for (const NodeProto* nod : ir.next_nodes(add_out))
    if (nod->op_type() != "Reshape") ++insert_reshape_num;
  if (is_model_output(ir, add_out)) ++insert_reshape_num;
  if (rm_reshape_num <= insert_reshape_num) return {};

  const std::optional<IntShape> i_shape0_add = known_ishape(ir, reshape0->output(0));
  // A constant's own dims: a rank-0 one is a known shape.
  std::optional<IntShape> i_shape1_add = known_ishape(ir, another_in);
  if (another_in_is_const) {
    const std::optional<Tensor> value = ir.get_const(another_in);
    if (value) i_shape1_add = IntShape(value->shape().begin(), value->shape().end());
  }
  if (!i_shape0_add || !i_shape1_add) return {};
  const bool is_scalar = dims_prod(*i_shape0_add) == 1 || dims_prod(*i_shape1_add) == 1;
  // The operand is read with the first input's axis numbers; a one-element operand of no
  // higher rank than the source broadcasts there unchanged.
  if (is_scalar ? i_shape1_add->size() > i_shape_reshape0->size() : i_shape1_add->size() != i_shape0_add->size())
    return {};
  IntShape require_i_shape1_add, new_i_shape1_add;
  if (*i_shape0_add != *i_shape1_add && !is_scalar) {
    for (const ReshapePart& part : seperate_independent_part_for_reshape(*i_shape0_add, *i_shape_reshape0)) {
      const bool ones = std::all_of(part.in_axes.begin(), part.in_axes.end(),
                                    [&](int64_t a) { return (*i_shape1_add)[static_cast<size_t>(a)] == 1; });
      for (int64_t a : part.in_axes)
        require_i_shape1_add.push_back(ones ? 1 : (*i_shape0_add)[static_cast<size_t>(a)]);
      for (int64_t a : part.out_axes) new_i_shape1_add.push_back(ones ? 1 : (*i_shape_reshape0)[static_cast<size_t>(a)]);
    }
    if (require_i_shape1_add != *i_shape1_add && !another_in_is_const) return {};
    IntShape tile_param;
    for (size_t k = 0; k < std::min(require_i_shape1_add.size(), i_shape1_add->size()); ++k) {
      const int64_t want = require_i_shape1_add[k], have = (*i_shape1_add)[k];
      // Only axes of one element repeat into the full extent.
      if (want != have && have != 1) return {};
      tile_param.push_back(want == have ? 1 : want);
    }
    // Tiling may add at most 10000 elements to the constant.
    if ((dims_prod(tile_param) - 1) * dims_prod(*i_shape1_add) > 10000) return {};
  } else {
    require_i_shape1_add = *i_shape1_add;
    new_i_shape1_add = *i_shape_reshape0;
  }
  if (!is_scalar && dims_prod(require_i_shape1_add) != dims_prod(new_i_shape1_add)) return {};

  Graph g(ir);
  if (!is_scalar) {
    if (another_in_is_const) {
      Tensor value = *ir.get_const(another_in);
      for (size_t k = 0; k < require_i_shape1_add.size(); ++k)
        if (value.shape()[k] != require_i_shape1_add[k])
          value = *take_along(value, std::vector<int64_t>(static_cast<size_t>(require_i_shape1_add[k]), 0), k);
      const std::string new_name = new_const_name(ir, another_in, "_tile");
      ir.set_const(new_name, value.reshape(Tensor::Shape(new_i_shape1_add.begin(), new_i_shape1_add.end())));
      add->set_input(another_in_idx, new_name);
    } else {
      add->set_input(another_in_idx, g.op("Reshape", {another_in, new_i_shape1_add}).name);
    }
  }
  add->set_input(1 - another_in_idx, reshape0->input(0));
  if (is_model_output(ir, add_out))
    g.op("Reshape", {reshape1->output(0), *i_shape_reshape1}, OpOutputs::of(add_out));
  add->set_output(0, reshape1->output(0));
  RuleResult res;
  if (is_model_output(ir, reshape0->output(0)))
    res.nodes_rm = {reshape1};
  else
    res.nodes_rm = {reshape0, reshape1};
  res.nodes_add = std::move(g.nodes);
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
  // a and b meet in the Add unreshaped: sizes the graph does not know may not broadcast.
  if (!same_known_shape(ir, rs0->input(0), rs1->input(0))) return {};
  if (!same_known_shape(ir, rs0->output(0), rs1->output(0))) return {};
  const size_t i_rank = *recorded_rank(ir, rs0->input(0));
  // The new Reshape needs the output's sizes as its target.
  const std::optional<IntShape> o_shape_add = known_ishape(ir, add->output(0));
  if (!o_shape_add) return {};
  if (i_rank != 4 && o_shape_add->size() == 4) return {};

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
  // x·c + y·c overflows where (x + y)·c may not: a large or non-finite c stays as it is.
  if (!reorder_safe(FoldValues::of(*const0))) return {};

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
