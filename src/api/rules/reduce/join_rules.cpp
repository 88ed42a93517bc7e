// Joins that one node can do: a channel shuffle written as Split then Concat becomes one
// Gather, the residual Add of a reshaped feed-forward block moves into the block's shape,
// and a Concat feeding a Concat on the same axis merges into it.
#include <string_view>
#include <unordered_map>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  X -> Split(axis, sizes) -> s_0 .. s_n -> Concat(axis, s_k in any order) -> Y
// After:   X -> Gather(axis, positions of the parts in Concat order) -> Y
RuleResult _p_fuse_dim_shuffle_split_concat_to_gather(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* split = nodes[0];
  NodeProto* concat = nodes[1];
  const std::optional<IntShape> in_shape = known_ishape(ir, split->input(0));
  if (!in_shape || in_shape->size() != 4) return {};
  const int64_t split_axis = ir.get_attr(*split, "axis").as_int();
  const int64_t concat_axis = ir.get_attr(*concat, "axis").as_int();
  if (split_axis != concat_axis) return {};
  // One index of the parts per try: a wide shuffle would make a search per input square.
  // emplace keeps the first of repeated names, the part the Concat is taken to read.
  std::unordered_map<std::string_view, size_t> part_at;
  part_at.reserve(static_cast<size_t>(split->output_size()));
  for (int i = 0; i < split->output_size(); ++i) part_at.emplace(split->output(i), static_cast<size_t>(i));
  std::vector<size_t> idx_from_split;
  idx_from_split.reserve(static_cast<size_t>(concat->input_size()));
  for (const std::string& in : concat->input()) {
    const auto it = part_at.find(in);
    if (it == part_at.end()) return {};
    idx_from_split.push_back(it->second);
  }
  const std::vector<NodeProto*> next_nodes = ir.next_nodes(*split);
  if (next_nodes.size() != 1 || next_nodes[0] != concat) return {};
  // A part that is also a graph output would lose its producer with the Split.
  for (const std::string& out : split->output())
    if (is_model_output(ir, out)) return {};

  // Explicit constant sizes only: the attribute below opset 13, a 1-D constant from 13 on.
  if (ir.opset >= 13) {
    if (split->input_size() < 2 || split->input(1).empty()) return {};
    const std::optional<Tensor> sizes = ir.get_const(split->input(1));
    if (!sizes || sizes->ndim() != 1) return {};
  }
  const std::vector<int64_t> split_nums = get_split_split(ir, *split);
  if (split_nums.empty() || static_cast<int>(split_nums.size()) != split->output_size()) return {};
  std::vector<int64_t> split_points{0};
  for (int64_t s : split_nums) split_points.push_back(split_points.back() + s);

  const std::optional<IntShape> out_shape = known_ishape(ir, concat->output(0));
  if (!out_shape) return {};
  const int64_t rank = static_cast<int64_t>(out_shape->size());
  const int64_t axis = concat_axis < 0 ? concat_axis + rank : concat_axis;
  if (axis < 0 || axis >= rank) return {};
  std::vector<int64_t> gather_idx(static_cast<size_t>((*out_shape)[static_cast<size_t>(axis)]), 0);
  size_t offset = 0;
  for (size_t idx : idx_from_split) {
    // A recorded shape off the parts' sum would write past the index vector.
    if (split_nums[idx] < 0 || offset + static_cast<size_t>(split_nums[idx]) > gather_idx.size()) return {};
    for (int64_t p = split_points[idx]; p < split_points[idx + 1]; ++p) gather_idx[offset++] = p;
  }
  if (offset != gather_idx.size()) return {};

  Graph g(ir);
  g.op("Gather", {split->input(0), Tensor(Tensor::Shape{static_cast<int64_t>(gather_idx.size())}, gather_idx)},
       OpOutputs::of(concat->output(0)), std::nullopt, concat->name() + "_2gather", {{"axis", concat_axis}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  top -> Add <- Reshape(4-D) <- block <- Reshape(block shape) <- top;  Add -> Reshape
// After:   top -> Reshape(block shape) -> block -> Add(residual, block out) -> Reshape
RuleResult _p_fuse_transformer_FFN_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* FFN_tail_reshape = nodes[0];
  NodeProto* add = nodes[1];
  const std::vector<NodeProto*> tail_pre = ir.pre_nodes(*FFN_tail_reshape);
  if (tail_pre.size() != 1) return {};
  NodeProto* FFN_out_op = tail_pre[0];
  if (add->input_size() != 2) return {};
  const std::optional<IntShape> add_in0_shape = known_ishape(ir, add->input(0));
  const std::optional<IntShape> add_in1_shape = known_ishape(ir, add->input(1));
  if (!add_in0_shape || !add_in1_shape || add_in0_shape->size() != 4 || *add_in0_shape != *add_in1_shape) return {};
  if (ir.next_nodes(*FFN_tail_reshape).size() != 1) return {};
  const std::vector<NodeProto*> op_before_add = ir.pre_nodes(*add);
  if (op_before_add.size() != 2) return {};
  NodeProto* top_op = op_before_add[0] != FFN_tail_reshape ? op_before_add[0] : op_before_add[1];
  const std::vector<NodeProto*> top_op_branch = ir.next_nodes(*top_op);
  if (top_op_branch.size() != 2) return {};
  NodeProto* FFN_head_reshape = top_op_branch[0] != add ? top_op_branch[0] : top_op_branch[1];
  if (FFN_head_reshape->op_type() != "Reshape" || FFN_head_reshape->input_size() < 2) return {};
  // In t + Reshape(t) the one Reshape is found as the head and as the tail: there is no
  // block between two Reshapes to move the Add into.
  if (FFN_head_reshape == FFN_tail_reshape) return {};
  const std::optional<IntShape> FFN_in_shape = known_ishape(ir, FFN_head_reshape->output(0));
  const std::optional<IntShape> FFN_out_shape = known_ishape(ir, FFN_tail_reshape->input(0));
  if (!FFN_in_shape || !FFN_out_shape || *FFN_in_shape != *FFN_out_shape) return {};
  // A head that only drops unit axes of a 4-D tensor, with a tail that puts them back, is how
  // the dimension rules lift the operators of a block of lower rank: an Add moved into that
  // rank is lifted back to 4-D by them, and would be moved down here again, for ever.
  if (FFN_in_shape->size() < 4 && without_unit_dims(*FFN_in_shape) == without_unit_dims(*add_in0_shape)) return {};
  const std::optional<Tensor> head_shape = ir.get_const(FFN_head_reshape->input(1));
  if (!head_shape) return {};
  if (FFN_tail_reshape->input_size() < 2 || !ir.get_const(FFN_tail_reshape->input(1))) return {};
  const std::vector<NodeProto*> add_next = ir.next_nodes(*add);
  if (add_next.size() != 1 || add_next[0]->op_type() != "Reshape") return {};
  // The Add's output changes shape: a 0 in the next Reshape's target copies a dimension of
  // it, which must be the same in both shapes; a computed target may read any of them.
  if (reshape_reads_input_dims(ir, *add_next[0])) {
    if (add_next[0]->input_size() < 2 || !ir.consts.count(add_next[0]->input(1))) return {};
    const std::vector<int64_t> target = const_ints(*ir.get_const(add_next[0]->input(1)));
    for (size_t i = 0; i < target.size(); ++i)
      if (target[i] == 0 && (i >= FFN_in_shape->size() || i >= add_in0_shape->size() ||
                             (*FFN_in_shape)[i] != (*add_in0_shape)[i]))
        return {};
  }
  // The roles must be the tensors really read: the residual and the head's data are
  // top_op's output 0, the tail reads FFN_out_op's output 0 and feeds the Add.
  const std::string top_out = top_op->output(0);
  const std::string tail_out = FFN_tail_reshape->output(0);
  const bool add_reads_both = (add->input(0) == top_out && add->input(1) == tail_out) ||
                              (add->input(1) == top_out && add->input(0) == tail_out);
  if (!add_reads_both || FFN_head_reshape->input(0) != top_out) return {};
  if (FFN_tail_reshape->input(0) != FFN_out_op->output(0)) return {};
  // The tail's output goes and the Add's output is re-shaped: neither may be a graph output.
  if (is_model_output(ir, tail_out) || is_model_output(ir, add->output(0))) return {};

  RuleResult res;
  res.nodes_rm = {FFN_head_reshape, FFN_tail_reshape};
  Graph g(ir);
  const std::string rs_ = g.op("Reshape", {top_out, *head_shape}, OpOutputs::of(FFN_head_reshape->output(0)),
                               std::nullopt, FFN_head_reshape->name() + "_ffn_fuse")
                              .name;
  auto new_add = std::make_unique<NodeProto>(*add);
  new_add->set_input(0, rs_);
  new_add->set_input(1, FFN_out_op->output(0));
  g.nodes.push_back(std::move(new_add));
  res.nodes_rm.push_back(add);
  ir.set_shape(add->output(0), to_shape(*FFN_in_shape));
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  a, b -> Concat(axis) -> t;  x, t, y -> Concat(axis) -> u
// After:   x, a, b, y -> Concat(axis) -> u
RuleResult _p_fuse_two_concat(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* concat_1 = nodes[0];
  NodeProto* concat_2 = nodes[1];
  const int64_t axis_1 = ir.get_attr(*concat_1, "axis").as_int();
  const int64_t axis_2 = ir.get_attr(*concat_2, "axis").as_int();
  const bool same_axis = axis_1 == axis_2;
  const bool only_used_by_concat_2 = ir.next_nodes(*concat_1).size() == 1 && !is_model_output(ir, concat_1->output(0));
  if (!same_axis || !only_used_by_concat_2) return {};

  auto new_concat_2 = std::make_unique<NodeProto>();
  new_concat_2->set_op_type("Concat");
  new_concat_2->set_name(concat_2->name());
  for (const std::string& in : concat_2->input()) {
    if (in == concat_1->output(0)) {
      for (const std::string& in_1 : concat_1->input()) new_concat_2->add_input(in_1);
    } else {
      new_concat_2->add_input(in);
    }
  }
  for (const std::string& out : concat_2->output()) new_concat_2->add_output(out);
  onnx::AttributeProto* attr = new_concat_2->add_attribute();
  attr->set_name("axis");
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(axis_2);
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_concat_2));
  return res;
}

}  // namespace vexo::rules_reduce
