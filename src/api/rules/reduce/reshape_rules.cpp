// Reshapes that restore the shape a Reshape took away, and chained Reshapes. They go by the
// shapes the graph records, never by a Reshape's shape input.
#include <algorithm>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/read_record.h"
#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  P -> x -> Reshape -> Reshape(back to x's shape) -> Y
//                           \-> Relu
// After:   P -> x -> Y,  x -> Reshape -> Relu     (the root goes too once nothing reads it)
// A restoring Reshape that writes a model output y hands that name to x: P writes y.
RuleResult _p_bypass_two_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape0 = nodes[0];
  const std::string x = reshape0->input(0);
  const std::optional<Shape> in_shape = known_shape(ir, x);
  if (!in_shape) return {};
  const std::vector<NodeProto*> writers = ir.pre_nodes(*reshape0);
  if (writers.size() > 1) return {};

  const std::vector<NodeProto*> branches = ir.next_nodes(*reshape0);
  RuleResult res;
  std::optional<std::string> new_in_name;
  for (NodeProto* rs : branches) {
    if (rs->op_type() != "Reshape") continue;
    if (ir.get_shape(rs->output(0)) != in_shape) continue;
    // Its readers take x, those in branches and bodies too.
    if (!bodies_can_read(ir, rs->output(0), x)) continue;
    if (is_model_output(ir, rs->output(0))) {
      // The model output's name must survive: x takes it, which x can do only once and only
      // when it is not itself a name the model shows.
      if (is_model_input(ir, x) || is_model_output(ir, x)) return {};
      if (new_in_name) return {};
      new_in_name = rs->output(0);
    }
    res.nodes_rm.push_back(rs);
  }
  if (res.nodes_rm.empty()) return {};
  // A constant x has no writer to hand the name to; x's readers in branches and bodies
  // follow the rename.
  if (new_in_name && !bodies_can_read(ir, x, *new_in_name)) return {};
  if (new_in_name && (writers.empty() || std::find(writers[0]->output().begin(), writers[0]->output().end(), x) ==
                                             writers[0]->output().end()))
    return {};
  // The removed Reshapes' targets lose their reader: one fed at run time would leave the model.
  std::vector<NodeProto*> gone = res.nodes_rm;
  if (res.nodes_rm.size() == branches.size() && !is_model_output(ir, reshape0->output(0))) gone.push_back(reshape0);
  if (leaves_graph_input_unread(ir, gone, {x})) return {};

  if (new_in_name) {
    NodeProto* prev_node = writers[0];
    NodeProto* const keep[] = {reshape0};
    rewire_every_reader(ir, x, *new_in_name, keep);
    for (int i = 0; i < prev_node->output_size(); ++i)
      if (prev_node->output(i) == x) ir.set_output(*prev_node, i, *new_in_name);
    reshape0->set_input(0, *new_in_name);
  }

  for (NodeProto* rs : res.nodes_rm) rewire_every_reader(ir, rs->output(0), reshape0->input(0));

  if (res.nodes_rm.size() == branches.size() && !is_model_output(ir, reshape0->output(0)))
    res.nodes_rm.push_back(reshape0);
  return res;
}

// Before:  P -> x -> Reshape -> m -> Reshape -> Y
// After:   P -> x -> Reshape -> Y
// When the pair lifts a tensor of another rank to 4-D and back (the dimension rules leave
// that), m is the source model's name: P writes m instead, and x disappears, so the names
// still match the source model in the accuracy analysis.
RuleResult _p_fuse_two_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape0 = nodes[0];
  NodeProto* reshape1 = nodes[1];
  const std::string input0 = reshape0->input(0);
  const std::string mid = reshape0->output(0);
  const std::optional<Shape> i_shape = known_shape(ir, input0);
  const std::optional<Shape> o_shape = known_shape(ir, reshape1->output(0));
  // A 0 in the second shape copies a dimension of its input, which changes with the first
  // Reshape gone; a computed shape may hold one.
  if (reshape_reads_input_dims(ir, *reshape1)) return {};
  // The first Reshape goes: a target of it fed at run time would lose its reader.
  if (leaves_graph_input_unread(ir, {reshape0}, {input0})) return {};

  auto retains_mid = [&] {
    if (!i_shape || !o_shape || *i_shape != *o_shape) return false;
    if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) return false;
    const std::optional<Shape> m_shape = known_shape(ir, mid);
    if (!m_shape || m_shape->size() == 4) return false;
    return i_shape->size() == 4;
  };
  // A constant input0 has no writer to take the middle name: the bypass form serves it.
  // The writer and readers are asked of the graph as it is now: an earlier firing of this
  // sweep may have renamed them in place (a second pair on the same tensor), which the
  // records do not follow.
  std::vector<NodeProto*> writers;
  if (const std::optional<NodeProto*> w = only_writer(ir, input0))
    writers = *w ? std::vector<NodeProto*>{*w} : std::vector<NodeProto*>{};
  else
    writers = ir.pre_nodes(input0);
  // The retain form renames input0 to mid, for the readers in branches and bodies too.
  const bool retain = retains_mid() && !is_model_input(ir, input0) && !is_model_output(ir, input0) &&
                      !writers.empty() && bodies_can_read(ir, input0, mid);

  RuleResult res;
  res.nodes_rm = {reshape0};
  if (!retain) {
    reshape1->set_input(0, input0);
    return res;
  }
  NodeProto* node_pre = writers[0];
  rewrite_held(*node_pre, [&](NodeProto& w) {
    for (int i = 0; i < w.output_size(); ++i)
      if (w.output(i) == input0) w.set_output(i, mid);
  });
  for (NodeProto* nod : readers_of(ir, input0)) {
    if (nod == reshape0) continue;
    rewrite_held(*nod, [&](NodeProto& w) {
      for (int i = 0; i < w.input_size(); ++i)
        if (w.input(i) == input0) w.set_input(i, mid);
    });
  }
  rewire_body_reads(ir, input0, mid);
  if (auto it = ir.operands.find(mid); it != ir.operands.end()) it.value().shape = *i_shape;
  // Every declaration of mid goes: one left behind would keep the old rank.
  auto* value_info = ir.graph->mutable_value_info();
  for (int i = value_info->size() - 1; i >= 0; --i)
    if (value_info->Get(i).name() == mid) value_info->DeleteSubrange(i, 1);
  report_touched_name(ir, mid);
  return res;
}

// Before:  X -> Reshape(s) -> Squeeze -> Y
// After:   X -> Reshape(shape of Y) -> Y
RuleResult _p_fuse_squeeze_into_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape = nodes[0];
  NodeProto* squeeze = nodes[1];
  const std::optional<IntShape> out_shape = known_ishape(ir, squeeze->output(0));
  if (!out_shape) return {};
  if (reshape->input_size() < 2) return {};

  const std::string shape_name = own_const_input(ir, *reshape, 1, "_shape");
  ir.set_const(shape_name, Tensor(Tensor::Shape{static_cast<int64_t>(out_shape->size())}, *out_shape));
  reshape->set_output(0, squeeze->output(0));
  RuleResult res;
  res.nodes_rm = {squeeze};
  return res;
}

}  // namespace vexo::rules_reduce
