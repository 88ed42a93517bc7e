// Moving a Reshape to the other side of its neighbour, so that Reshapes gather and cancel.
#include <algorithm>
#include <memory>

#include "api/model_net/compiler_fuse.h"
#include "api/rules/swap/swap_rules.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_one_of(const std::string& op_type, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(), [&](const char* t) { return op_type == t; });
}

Tensor shape_tensor(const Dims& shape) { return Tensor(Tensor::Shape{static_cast<int64_t>(shape.size())}, shape); }

Shape to_shape(const Dims& dims) { return Shape(dims.begin(), dims.end()); }

}  // namespace

// Moving down ([Reshape, OP]):
//   Before:  inp -> Reshape -> mid -> OP -> out
//   After:   inp -> OP' -> mid_sw -> Reshape' -> out
// Moving up ([OP, Reshape]):
//   Before:  inp -> OP -> mid -> Reshape -> out
//   After:   inp -> Reshape' -> mid_sw -> OP' -> out
// A Reshape that then meets another Reshape on the far side merges with it. Otherwise the
// move is made when it leaves a Reshape the NPU passes for free, or follows the direction
// the graph has marked the Reshape to travel; a free Reshape never moves against its mark,
// so no Reshape goes back and forth.
RuleResult _p_swap_reshape(IRGraph& ir, const Nodes& matched, QuantTab& quant_tab) {
  Nodes nodes = matched;
  const int rs_idx = nodes[0]->op_type() == "Reshape" ? 0 : 1;
  const int op_idx = 1 - rs_idx;
  const std::string rs_name = nodes[static_cast<size_t>(rs_idx)]->name();
  const NodeProto& op = *nodes[static_cast<size_t>(op_idx)];
  const NodeProto& rs = *nodes[static_cast<size_t>(rs_idx)];

  if (rs_idx == 1 && contains(ir.node_ban_swap_up, rs_name)) return {};

  const NodeProto& first = *nodes[0];
  const bool elementwise = is_one_of(op.op_type(), {"Add", "Sub", "Mul", "Div"});
  // The data the pair reads: the Reshape's own input, or the operand of an element-wise
  // operator that is not its constant (Add(c, x) reads x second).
  const std::string inp = rs_idx == 1 && elementwise && first.input_size() > 1 && ir.consts.count(first.input(0))
                              ? first.input(1)
                              : first.input(0);
  const std::string mid = nodes[0]->output(0);
  const std::string out = nodes[1]->output(0);

  // A Reshape of constant data leaves no feature map to move the operator onto.
  if (ir.consts.count(inp)) return {};
  // A target the graph computes or is fed may differ from the recorded shapes the move is
  // made for, and the moved Reshape is given a constant target in its place.
  if (rs.input_size() < 2 || !ir.consts.count(rs.input(1))) return {};
  // The Reshape behind must reshape `mid`, not read it as its target.
  if (rs_idx == 1 && nodes[1]->input(0) != mid) return {};
  if (!elementwise && rs_idx == 0 && nodes[1]->input(0) != mid) return {};
  // Moved down, the Reshape no longer writes `mid`: the operator may read it in one slot only
  // (Pad(mid, pads, mid) fills with it too).
  if (rs_idx == 0 && std::count(nodes[1]->input().begin(), nodes[1]->input().end(), mid) > 1) return {};

  const std::optional<IntShape> inp_s = ishape_in_sweep(ir, inp), mid_s = ishape_in_sweep(ir, mid),
                                out_s = ishape_in_sweep(ir, out);
  if (!inp_s || !mid_s || !out_s) return {};
  const Dims &inp_shape = *inp_s, &mid_shape = *mid_s, &out_shape = *out_s;
  const Dims& i_shape = rs_idx == 0 ? inp_shape : out_shape;
  const Dims& o_shape = rs_idx == 0 ? out_shape : inp_shape;
  // An empty tensor has no axis groups to map between the two sides.
  for (const Dims* s : {&inp_shape, &mid_shape, &out_shape})
    if (std::find(s->begin(), s->end(), int64_t{0}) != s->end()) return {};

  // A 4-D tensor beside the operator stays 4-D, and one of at most 4 dimensions does not grow.
  if (i_shape.size() > 4 && mid_shape.size() <= 4) return {};
  if (i_shape.size() != 4 && mid_shape.size() == 4) return {};

  // On a quantised graph, an operator the compiler merges into its producer stays there. The
  // fusion table alone decides: the entries of the tensors between may not be filed yet.
  if (!quant_tab.empty() && ir.opt_level < 3) {
    const Nodes producers = ir.pre_nodes(inp);
    if (!producers.empty() && can_fuse(ir, *producers[0], op)) return {};
  }

  const Nodes far_side = rs_idx == 1 ? ir.next_nodes(rs) : ir.pre_nodes(rs);
  if (!far_side.empty() &&
      std::all_of(far_side.begin(), far_side.end(), [](const NodeProto* n) { return n->op_type() == "Reshape"; }))
    return {};

  const bool bypass_before =
      rs_idx == 0 ? reshape_is_bypass(ir, inp_shape, mid_shape) : reshape_is_bypass(ir, mid_shape, out_shape);
  const bool swap_dir_same = contains(ir.node_swap_up, rs_name) == (rs_idx == 1);
  if (bypass_before && !swap_dir_same) return {};

  const std::string io_name = rs_idx == 0 ? op.output(0) : op.input(0);
  NodeProto* rs_neighbor = nullptr;
  {
    const Nodes io_nodes = rs_idx == 1 ? ir.pre_nodes(io_name) : ir.next_nodes(io_name).nodes();
    if (io_nodes.size() == 1 && io_nodes[0]->op_type() == "Reshape") rs_neighbor = io_nodes[0];
    if (is_model_output(ir, io_name) || (rs_idx == 1 && ir.next_nodes(io_name).size() != 1)) rs_neighbor = nullptr;
    // Merging down takes the partner's output shape as the target; without one, no merge.
    if (rs_neighbor && rs_idx == 0 && !ishape_in_sweep(ir, rs_neighbor->output(0))) rs_neighbor = nullptr;
    // The partner goes in a merge: a target of it fed at run time would lose its reader.
    if (rs_neighbor && leaves_graph_input_unread(ir, {rs_neighbor}, {rs_neighbor->input(0)})) rs_neighbor = nullptr;
  }

  auto first_new = std::make_unique<NodeProto>(*nodes[1]);
  auto second_new = std::make_unique<NodeProto>(*nodes[0]);
  NodeProto& op_new = rs_idx == 0 ? *first_new : *second_new;
  NodeProto& rs_new = rs_idx == 0 ? *second_new : *first_new;
  ConstsNew consts_new;

  SwapMove move{true, i_shape};
  const std::string& t = op_new.op_type();
  if (is_one_of(t, {"Add", "Sub", "Mul", "Div", "PRelu"}))
    move = _swap_reshape_pointwise(ir, op_new, i_shape, mid_shape, o_shape, consts_new);
  else if (t == "BatchNormalization")
    move = _swap_reshape_bn(ir, op_new, i_shape, mid_shape);
  else if (is_one_of(t, {"Softmax", "exSoftmax13", "LogSoftmax", "LpNormalization"}))
    move = _swap_reshape_softmax(ir, op_new, i_shape, mid_shape);
  else if (t == "Gather")
    move = _swap_reshape_gather(ir, op_new, rs_idx, i_shape, mid_shape, o_shape, consts_new);
  else if (t == "Slice")
    move = _swap_reshape_slice(ir, op_new, i_shape, mid_shape, o_shape, consts_new);
  else if (t == "Pad")
    move = _swap_reshape_pad(ir, op_new, i_shape, mid_shape, o_shape, consts_new);
  else if (t == "exDataConvert")
    move = _swap_reshape_exdataconvert(ir, op_new, rs_idx, i_shape, mid_shape);
  else if (t == "Cast")
    move = _swap_reshape_cast(ir, op_new, rs_idx, i_shape);
  else if (t == "Conv")
    move = _swap_reshape_conv(ir, op_new, rs_idx, i_shape, mid_shape);
  else if (t == "exGate")
    move = _swap_reshape_glu(ir, op_new, rs_idx, i_shape, mid_shape);
  else if (t == "exStandardize")
    move = _swap_reshape_norm(ir, op_new, i_shape, mid_shape, o_shape, consts_new);
  if (!move.swap) return {};
  const Dims& m_shape = move.m_shape;
  if (rs_idx == 1 && m_shape.empty())
    VEXOLog::e(pytext::format("Need return valid m_shape on swap reshape {} and {}!",
                              {nodes[0]->op_type(), nodes[1]->op_type()}));

  if (!rs_neighbor) {
    // The free-Reshape test is symmetric, so the order of the new Reshape's shapes is moot.
    const bool bypass_after = reshape_is_bypass(ir, m_shape, rs_idx == 1 ? inp_shape : out_shape);
    const bool swap = bypass_after ? true : (bypass_before ? false : swap_dir_same);
    if (!swap) return {};
  }

  // The edit. A constant that other nodes read too is given to the copy as its own.
  // A constant in two slots (exStandardize(x, w, w)) takes its new layout in both.
  for (auto& [name, value] : consts_new) {
    size_t idx = 0;
    while (static_cast<int>(idx) < op_new.input_size() && op_new.input(static_cast<int>(idx)) != name) ++idx;
    const std::string own =
        static_cast<int>(idx) < op_new.input_size() && ir.consts.count(name)
            ? rewrite_const_input(ir, op_new, idx, "_sw", quant_tab)
            : name;
    for (int j = 0; j < op_new.input_size(); ++j)
      if (op_new.input(j) == name) op_new.set_input(j, own);
    ir.set_const(own, value);
  }
  const std::string shape_name = rewrite_const_input(ir, rs_new, 1, "_shape", quant_tab);
  ir.set_const(shape_name, shape_tensor(rs_idx == 1 ? m_shape : out_shape));

  const std::string mid_new = _link_swap_nodes(ir, {first_new.get(), second_new.get()}, inp, mid, out);
  if (!m_shape.empty())
    ir.set_shape(mid_new, to_shape(m_shape), true, true, ir.get_dtype(rs_idx == 1 ? inp : out));

  if (rs_neighbor) {
    nodes.push_back(rs_neighbor);
    if (rs_idx == 0) {
      rs_new.set_output(0, rs_neighbor->output(0));
      ir.set_const(shape_name, shape_tensor(*ishape_in_sweep(ir, rs_neighbor->output(0))));
    } else {
      rs_new.set_input(0, rs_neighbor->input(0));
    }
  }

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(first_new));
  res.nodes_add.push_back(std::move(second_new));
  return res;
}

}  // namespace vexo::rules_swap
