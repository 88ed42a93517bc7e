// Moving a Transpose to the other side of its neighbour, so that Transposes gather and cancel.
#include <algorithm>
#include <memory>

#include "api/model_net/compiler_fuse.h"
#include "api/rules/swap/swap_rules.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

bool is_one_of(const std::string& op_type, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(), [&](const char* t) { return op_type == t; });
}

Perm inverse_perm(const Perm& p) {
  Perm inv(p.size());
  for (size_t i = 0; i < p.size(); ++i) inv[static_cast<size_t>(p[i])] = static_cast<int64_t>(i);
  return inv;
}

}  // namespace

// Moving down ([Transpose, OP]):
//   Before:  inp -> Transpose(p) -> mid -> OP -> out
//   After:   inp -> OP' -> mid_sw -> Transpose(p) -> out
// Moving up ([OP, Transpose]):
//   Before:  inp -> OP -> mid -> Transpose(p) -> out
//   After:   inp -> Transpose(p) -> mid_sw -> OP' -> out
// OP' is OP in the other layout (axes, attributes and constants remapped by its sub-rule). A
// Transpose on OP's far side merges with the moved one; without one, a Transpose marked for
// swap-up only moves up and any other only down, so none goes back and forth.
RuleResult _p_swap_transpose(IRGraph& ir, const Nodes& matched, QuantTab& quant_tab) {
  Nodes nodes = matched;
  const int tp_idx = nodes[0]->op_type() == "Transpose" ? 0 : 1;
  const int op_idx = 1 - tp_idx;
  NodeProto& tp = *nodes[static_cast<size_t>(tp_idx)];
  NodeProto& op = *nodes[static_cast<size_t>(op_idx)];

  std::vector<int> idxs;
  for (int i = 0; i < op.input_size(); ++i)
    if (!op.input(i).empty() && !ir.consts.count(op.input(i))) idxs.push_back(i);
  // Two feature maps into one operator, or none at all, give nothing to move past.
  if (idxs.size() != 1) return {};
  const int op_inp_idx = idxs[0];

  const std::string inp = tp_idx == 1 ? nodes[0]->input(op_inp_idx) : nodes[0]->input(0);
  const std::string mid = nodes[0]->output(0);
  const std::string out = nodes[1]->output(0);

  if (!is_one_of(op.op_type(), {"Add", "Sub", "Mul", "Div", "exDotProduct", "Concat"})) {
    if (tp_idx == 0 && op.input(0) != mid) return {};
    if (tp_idx == 1 && ir.consts.count(op.input(0))) return {};
  }

  // The sweep follows a moved Transpose: at its next place its input is the tensor the last
  // swap made, whose operand has no shape until the sweep's rebuild.
  const std::optional<IntShape> inp_s = ishape_in_sweep(ir, inp), mid_s = ishape_in_sweep(ir, mid),
                                out_s = ishape_in_sweep(ir, out);
  if (!inp_s || !mid_s || !out_s) return {};
  const Dims& mid_shape = *mid_s;
  const Dims& o_shape = tp_idx == 1 ? *inp_s : *out_s;

  // On a quantised graph, an operator the compiler merges into its producer stays there. The
  // fusion table alone decides: the entries of the tensors between may not be filed yet.
  if (!quant_tab.empty() && ir.opt_level < 3) {
    const Nodes producers = ir.pre_nodes(inp);
    if (producers.size() == 1 && can_fuse(ir, *producers[0], op)) return {};
  }

  const Nodes far_side = tp_idx == 1 ? ir.next_nodes(tp) : ir.pre_nodes(tp);
  if (!far_side.empty() &&
      std::all_of(far_side.begin(), far_side.end(), [](const NodeProto* n) { return n->op_type() == "Transpose"; }))
    return {};

  NodeProto* tp_neighbor = nullptr;
  {
    const std::string io_name = tp_idx == 1 ? op.input(0) : op.output(0);
    const Nodes cands = tp_idx == 1 ? ir.pre_nodes(io_name) : ir.next_nodes(io_name).nodes();
    if (cands.size() == 1 && cands[0]->op_type() == "Transpose" && !is_model_output(ir, io_name) &&
        (tp_idx == 0 || ir.next_nodes(io_name).size() == 1) &&
        is_perm_of(attr_ints(ir, *cands[0], "perm"), o_shape.size()))
      tp_neighbor = cands[0];
  }

  if (!tp_neighbor) {
    const bool marked = std::find(ir.node_swap_up.begin(), ir.node_swap_up.end(), tp.name()) != ir.node_swap_up.end();
    if (marked != (tp_idx == 1)) return {};
  }

  // Read on the matched Transpose: a default perm reverses the axes of its input, which the
  // copy reads under a new name without a shape until the edit.
  const Perm tp_perm = attr_ints(ir, tp, "perm");
  Perm tp_new_perm = tp_perm;
  Perm op_perm = tp_perm;
  if (!is_perm_of(op_perm, o_shape.size())) return {};
  if (tp_idx == 0) op_perm = inverse_perm(op_perm);

  auto first_new = std::make_unique<NodeProto>(*nodes[1]);
  auto second_new = std::make_unique<NodeProto>(*nodes[0]);
  NodeProto& op_new = tp_idx == 0 ? *first_new : *second_new;
  NodeProto& tp_new = tp_idx == 0 ? *second_new : *first_new;

  bool ret = true;
  const std::string& t = op_new.op_type();
  if (t == "Slice")
    ret = _swap_transpose_slice(ir, op_new, op_perm, quant_tab);
  else if (is_one_of(t, {"Add", "Sub", "Mul", "Div", "PRelu"}))
    ret = _swap_transpose_pointwise(ir, op_new, op_perm, quant_tab);
  else if (t == "Gather")
    ret = _swap_transpose_gather(ir, op_new, op_perm, mid_shape, o_shape);
  else if (t == "Cast")
    ret = _swap_transpose_cast(ir, op_new, tp_idx);
  else if (is_one_of(t, {"Softmax", "exSoftmax13", "LogSoftmax", "LpNormalization"}))
    ret = _swap_transpose_softmax(ir, op_new, op_perm);
  else if (t == "BatchNormalization")
    ret = _swap_transpose_bn(ir, op_new, op_perm);
  else if (t == "Pad")
    ret = _swap_transpose_pad(ir, op_new, op_perm, quant_tab);
  else if (t == "exDataConvert")
    ret = _swap_transpose_exdataconvert(ir, op_new, tp_idx);
  else if (t == "exDotProduct") {
    const DotSwap dot = _swap_transpose_exdotproduct(ir, op_new, tp_new, tp_idx, op_perm, mid, quant_tab);
    ret = dot.swap;
    if (ret) op_perm = tp_new_perm = dot.perm;
  } else if (t == "Concat")
    ret = _swap_transpose_concat(ir, op_new, op_perm, op_inp_idx, quant_tab);
  else if (t == "Conv")
    ret = _swap_transpose_conv(ir, op_new, op_perm);
  else if (t == "exStandardize")
    ret = _swap_transpose_exstandardize(ir, op_new, op_perm, quant_tab);
  else if (t == "Expand")
    ret = _swap_transpose_expand(ir, op_new, op_perm, quant_tab);
  else if (t == "exGate")
    ret = op_perm.size() == 4 && op_perm[1] == 1 && attr_int(ir, op_new, "axis", 0) == 1;
  if (!ret) return {};

  const std::string mid_new = _link_swap_nodes(ir, {first_new.get(), second_new.get()}, inp, mid, out);
  Dims m_shape;
  for (int64_t j : op_perm) m_shape.push_back(o_shape[static_cast<size_t>(j)]);
  ir.set_shape(mid_new, Shape(m_shape.begin(), m_shape.end()), true, true, ir.get_dtype(tp_idx == 1 ? inp : out));

  if (tp_neighbor) {
    nodes.push_back(tp_neighbor);
    const Perm& perm_new = tp_new_perm;
    const Perm perm_neighbor = attr_ints(ir, *tp_neighbor, "perm");
    Perm perm_fuse(perm_new.size());
    if (tp_idx == 0) {
      tp_new.set_output(0, tp_neighbor->output(0));
      for (size_t k = 0; k < perm_new.size(); ++k) perm_fuse[k] = perm_new[static_cast<size_t>(perm_neighbor[k])];
    } else {
      tp_new.set_input(0, tp_neighbor->input(0));
      for (size_t k = 0; k < perm_new.size(); ++k) perm_fuse[k] = perm_neighbor[static_cast<size_t>(perm_new[k])];
    }
    ir.set_attr(tp_new, "perm", AttrValue(perm_fuse));
  }

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(first_new));
  res.nodes_add.push_back(std::move(second_new));
  return res;
}

}  // namespace vexo::rules_swap

namespace vexo::rules_swap {

// [Expand, Cast(to float32)]:
//   Before:  inp -> Expand -> mid -> Cast -> out
//   After:   inp -> Cast -> mid_sw -> Expand -> out
// [Cast(to anything else), Expand] the other way round, so the Expand works on float data
// and no application undoes another.
RuleResult _p_swap_expand_cast(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  const int ep_idx = nodes[0]->op_type() == "Expand" ? 0 : 1;
  const std::string inp = nodes[0]->input(0);
  const std::string mid = nodes[0]->output(0);
  const std::string out = nodes[1]->output(0);
  // A Cast feeding the Expand's shape would end up casting the expanded data instead.
  if (ep_idx == 1 && nodes[1]->input(0) != mid) return {};
  // Nor may the Cast's result be the shape as well as the data.
  if (ep_idx == 1 && nodes[1]->input_size() > 1 && nodes[1]->input(1) == mid) return {};

  auto first_new = std::make_unique<NodeProto>(*nodes[1]);
  auto second_new = std::make_unique<NodeProto>(*nodes[0]);
  NodeProto& op_new = ep_idx == 0 ? *first_new : *second_new;
  if (!_swap_transpose_cast(ir, op_new, ep_idx)) return {};

  _link_swap_nodes(ir, {first_new.get(), second_new.get()}, inp, mid, out);
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(first_new));
  res.nodes_add.push_back(std::move(second_new));
  return res;
}

}  // namespace vexo::rules_swap
