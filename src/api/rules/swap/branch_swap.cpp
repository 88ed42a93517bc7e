// A Reshape above a diamond of Mul and Gather branches moved below the Add that joins them,
// on the way to the Reshape further down.
#include <algorithm>
#include <memory>

#include "api/node_kit/node_kit.h"
#include "api/rules/swap/swap_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

// The serial producers above `start`, nearest first, up to the first with other readers.
Nodes serial_prev_nodes(IRGraph& ir, const std::string& start) {
  Nodes prev_nodes;
  Nodes pre = ir.pre_nodes(start);
  while (pre.size() == 1) {
    NodeProto* p_node = pre[0];
    if (ir.next_nodes(*p_node).size() != 1) break;
    prev_nodes.push_back(p_node);
    pre = ir.pre_nodes(*p_node);
  }
  return prev_nodes;
}

}  // namespace

// Before:  x -> Reshape -> t ─┬─ Mul/Gather ... ─┐
//                             └─ Mul/Gather ... ─┴─ Add -> y -> ... -> Reshape
// After:   x ─┬─ Mul'/Gather' ... ─┐
//             └─ Mul'/Gather' ... ─┴─ Add -> y_n -> Reshape -> y -> ... -> Reshape
RuleResult _p_swap_reshape_branch_elements(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const NodeProto& add = *nodes[0];
  if (add.input_size() != 2) return {};
  for (const std::string& in : add.input())
    if (ir.consts.count(in)) return {};

  // A branch with no node names the tensor both branches must start from: where no Reshape
  // of two readers makes it, the other branch (which may climb a whole chain) is not walked.
  for (const std::string& in : add.input()) {
    const Nodes pre = ir.pre_nodes(in);
    const bool empty = pre.size() != 1 || ir.next_nodes(*pre[0]).size() != 1;
    if (empty && (pre.size() != 1 || pre[0]->op_type() != "Reshape" || ir.next_nodes(*pre[0]).size() != 2)) return {};
  }
  const Nodes branch_0 = serial_prev_nodes(ir, add.input(0));
  const Nodes branch_1 = serial_prev_nodes(ir, add.input(1));
  std::string branch_in[2] = {add.input(0), add.input(1)};
  const Nodes* branches[2] = {&branch_0, &branch_1};
  for (int b = 0; b < 2; ++b) {
    if (branches[b]->empty()) continue;
    const NodeProto& first_node = *branches[b]->back();
    std::vector<std::string> feature_in;
    for (const std::string& in : first_node.input())
      if (!ir.consts.count(in)) feature_in.push_back(in);
    if (feature_in.size() != 1) return {};
    branch_in[b] = feature_in[0];
  }
  if (branch_in[0] != branch_in[1]) return {};
  const Nodes prev_node = ir.pre_nodes(branch_in[0]);
  if (prev_node.size() != 1 || prev_node[0]->op_type() != "Reshape") return {};
  NodeProto* top_reshape = prev_node[0];
  if (ir.next_nodes(*top_reshape).size() != 2) return {};
  // Each reader of the top Reshape heads a branch (the Add itself where a branch is empty):
  // any other reader would lose its input with the Reshape.
  for (const NodeProto* reader : ir.next_nodes(*top_reshape)) {
    bool heads = false;
    for (const Nodes* br : branches) heads = heads || reader == (br->empty() ? nodes[0] : br->back());
    if (!heads) return {};
  }
  // The top Reshape goes and the branch outputs change shape: none may be a model output.
  if (is_model_output(ir, top_reshape->output(0))) return {};
  for (const Nodes* br : branches)
    for (const NodeProto* n : *br)
      for (const std::string& out : n->output())
        if (is_model_output(ir, out)) return {};

  const NodeProto* bottom_reshape = get_connected_node(ir, add, {"Reshape"}, "swap", {}, {}).first;
  if (!bottom_reshape) return {};
  const std::optional<IntShape> top_in = known_ishape(ir, top_reshape->input(0)),
                                top_out = known_ishape(ir, top_reshape->output(0)),
                                bottom_in = known_ishape(ir, bottom_reshape->input(0)),
                                bottom_out = known_ishape(ir, bottom_reshape->output(0)),
                                add_out = known_ishape(ir, add.output(0));
  if (!top_in || !top_out || !bottom_in || !bottom_out || !add_out) return {};
  if (reshape_is_bypass(ir, *top_in, *top_out) && reshape_is_bypass(ir, *bottom_in, *bottom_out)) return {};
  const Dims& in_shape = *top_in;
  if (dims_prod(in_shape) != dims_prod(*bottom_out)) return {};

  std::vector<std::unique_ptr<NodeProto>> nod_process;
  // One set of new constants per copy: two Gathers that share an index constant along
  // different axes each need their own spread of it.
  std::vector<ConstsNew> consts_per_copy;
  for (const Nodes* br : branches)
    for (const NodeProto* n : *br) {
      ConstsNew& consts_new = consts_per_copy.emplace_back();
      if (n->op_type() != "Mul" && n->op_type() != "Gather") return {};
      auto copy = std::make_unique<NodeProto>(*n);
      const std::optional<IntShape> mid = known_ishape(ir, n->input(0)), o = known_ishape(ir, n->output(0));
      if (!mid || !o || dims_prod(*mid) != dims_prod(in_shape) || dims_prod(*o) != dims_prod(in_shape)) return {};
      const SwapMove move = n->op_type() == "Gather"
                                ? _swap_reshape_gather(ir, *copy, 0, in_shape, *mid, *o, consts_new)
                                : _swap_reshape_pointwise(ir, *copy, in_shape, *mid, *o, consts_new);
      if (!move.swap || move.m_shape != in_shape) return {};
      nod_process.push_back(std::move(copy));
    }

  const Shape in_s(in_shape.begin(), in_shape.end());
  for (auto& copy : nod_process) {
    for (int i = 0; i < copy->input_size(); ++i)
      if (copy->input(i) == branch_in[0]) copy->set_input(i, top_reshape->input(0));
    for (const std::string& out : copy->output()) ir.set_shape(out, in_s);
  }
  // A constant other nodes read too is given to the copy as its own.
  for (size_t c = 0; c < nod_process.size(); ++c)
    for (int i = 0; i < nod_process[c]->input_size(); ++i)
      for (const auto& [name, value] : consts_per_copy[c])
        if (nod_process[c]->input(i) == name) {
          ir.set_const(rewrite_const_input(ir, *nod_process[c], static_cast<size_t>(i), "_sw", quant_tab), value);
          break;
        }

  auto new_add = std::make_unique<NodeProto>(add);
  for (int i = 0; i < new_add->input_size(); ++i)
    if (new_add->input(i) == branch_in[0]) new_add->set_input(i, top_reshape->input(0));
  Graph g(ir);
  const std::string new_add_out =
      g.op("Reshape", {Absent{}, std::vector<int64_t>(add_out->begin(), add_out->end())}, OpOutputs::of(add.output(0)))
          .name;
  new_add->set_output(0, new_add_out);

  RuleResult res;
  res.nodes_rm.push_back(top_reshape);
  for (const Nodes* br : branches) res.nodes_rm.insert(res.nodes_rm.end(), br->begin(), br->end());
  res.nodes_rm.push_back(nodes[0]);
  for (auto& copy : nod_process) res.nodes_add.push_back(std::move(copy));
  res.nodes_add.push_back(std::move(new_add));
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

}  // namespace vexo::rules_swap
