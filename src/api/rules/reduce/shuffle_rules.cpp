// A Transpose next to a Reshape that together only reorder the positions along one axis:
// the Transpose becomes a Gather with constant indices and the Reshape moves past it.
#include "api/rules/reduce/reduce_rules.h"

#include "api/vexo_utils/gather_split.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  X -> Transpose -> T -> Reshape -> Y      |  X -> Reshape -> R -> Transpose -> Y
// After:   X -> Reshape -> Z -> Gather(axis, idx) -> Y  |  X -> Gather(axis, idx) -> G -> Reshape -> Y
// Taken only where the moved Reshape then meets another Reshape, the Gather on axis 1 meets a
// Conv, or the moved Reshape costs nothing.
RuleResult _p_replace_inner_dim_shuffle_to_gather(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (nodes.size() != 2) return {};
  NodeProto* first = nodes[0];
  NodeProto* second = nodes[1];
  if (is_model_output(ir, first->output(0)) || ir.next_nodes(*first).size() > 1) return {};

  const bool tp_first = first->op_type() == "Transpose";
  NodeProto* tp = tp_first ? first : second;
  NodeProto* rs = tp_first ? second : first;
  const IntShape none;
  const IntShape src_shape = tp_first ? none : known_ishape(ir, rs->input(0)).value_or(none);
  const IntShape tp_in_shape = known_ishape(ir, tp->input(0)).value_or(none);
  const std::vector<int64_t> tp_perm = attr_ints(ir, *tp, "perm");
  const IntShape out_shape = tp_first ? known_ishape(ir, rs->output(0)).value_or(none) : none;
  if (tp_in_shape.empty() || tp_perm.empty() || (tp_first ? out_shape : src_shape).empty()) return {};
  if (!is_perm_of(tp_perm, tp_in_shape.size())) return {};

  const std::vector<NodeProto*> pre = ir.pre_nodes(*first);
  const std::vector<NodeProto*> next = ir.next_nodes(*second);
  const std::string prev_op_type = pre.size() == 1 ? pre[0]->op_type() : "";
  const std::string next_op_type =
      next.size() == 1 && !is_model_output(ir, second->output(0)) ? next[0]->op_type() : "";

  const GatherPlan plan = gen_gather_for_rs_tp_rs(src_shape, tp_in_shape, tp_perm, out_shape);
  const std::string& reshape_side = tp_first ? prev_op_type : next_op_type;
  const std::string& gather_side = tp_first ? next_op_type : prev_op_type;
  const bool rs_absort = reshape_side == "Reshape" || (plan.axis == 1 && gather_side == "Conv");
  const IntShape bypass_in = known_ishape(ir, tp_first ? tp->input(0) : rs->input(0)).value_or(none);
  const IntShape bypass_out = known_ishape(ir, tp_first ? rs->output(0) : tp->output(0)).value_or(none);
  const bool to_bypass = reshape_is_bypass(ir, bypass_in, bypass_out) && !rs_absort;
  if ((!rs_absort && !to_bypass) || !plan.axis || !plan.indices) return {};
  // Moved in front of the Transpose, the Reshape reads X: a 0 in its target would copy a
  // dimension of X, not of T, so the sizes are written out; a computed target may hold one.
  const bool target_reads_dims = tp_first && reshape_reads_input_dims(ir, *rs);
  if (target_reads_dims && (rs->input_size() < 2 || !ir.consts.count(rs->input(1)))) return {};
  // Behind the Gather the Reshape gets a written-out target: one fed at run time would lose
  // its only reader.
  if (!tp_first && known_ishape(ir, tp->output(0)) && leaves_graph_input_unread(ir, {rs}, {rs->input(0)})) return {};

  Graph g(ir);
  const OpAttrs axis = {{"axis", *plan.axis}};
  std::string new_rs_in, new_rs_out;
  if (tp_first) {
    new_rs_out = g.op("Gather", {Absent{}, *plan.indices}, OpOutputs::of(rs->output(0)), std::nullopt, std::nullopt,
                      axis)
                     .name;
    new_rs_in = tp->input(0);
    if (target_reads_dims) {
      const std::string shape_name = new_const_name(ir, rs->name(), "_shape");
      ir.set_const(shape_name, Tensor(Tensor::Shape{static_cast<int64_t>(out_shape.size())}, out_shape));
      rs->set_input(1, shape_name);
    }
  } else {
    new_rs_in = g.op("Gather", {rs->input(0), *plan.indices}, {}, std::nullopt, std::nullopt, axis).name;
    new_rs_out = tp->output(0);
    // The moved Reshape writes the Transpose's output: it must give that tensor its shape,
    // not the shape the Transpose read, for readers other than a Reshape.
    const std::optional<IntShape> tp_out_shape = known_ishape(ir, tp->output(0));
    if (tp_out_shape) {
      const std::string shape_name = new_const_name(ir, rs->name(), "_shape");
      ir.set_const(shape_name, Tensor(Tensor::Shape{static_cast<int64_t>(tp_out_shape->size())}, *tp_out_shape));
      rs->set_input(1, shape_name);
    }
  }
  rs->set_input(0, new_rs_in);
  rs->set_output(0, new_rs_out);
  RuleResult res;
  res.nodes_rm = {tp};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
