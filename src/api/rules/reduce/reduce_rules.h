// The reduction rule module: rules that bypass, merge or drop Reshape, Transpose, Cast and
// data-conversion nodes, and its two tables. Other modules call the tables and a few rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_reduce {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_reduce();
const RuleTable& cvt_reduce();

// transpose_rules.cpp
RuleResult _p_bypass_two_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_rules.cpp
RuleResult _p_bypass_two_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: Squeeze nodes go to the conversion rule convert_squeeze_to_reshape instead.
RuleResult _p_fuse_squeeze_into_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_move_rules.cpp
RuleResult _p_remove_top_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_reshape_after_add(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_reshape_before_add(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_mul_before_add(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_concat_split_rules.cpp: in no table, reached by name.
RuleResult _p_remove_reshape_before_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_reshape_after_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_reshape_after_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// type_rules.cpp
RuleResult _p_fuse_cast_into_equal(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_dataconvert(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_dataconvert_for_q_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// shuffle_rules.cpp
RuleResult _p_replace_inner_dim_shuffle_to_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// focus_rules.cpp
RuleResult _p_fuse_focus_slice(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_focus_slice2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// slice_rules.cpp
RuleResult _p_fuse_two_slice(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_parallel_slice_by_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// move_rules.cpp
RuleResult _p_fuse_transpose_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_split_concat_by_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_step_pick_pool_to_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gather_rules.cpp
RuleResult _p_fuse_gather_gather_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_conv_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_exdotproduct_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_to_reduction_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// A constant rewritten in place from `old_shape` to another layout (a reshape or a
// transpose): per-channel lists keep lining up only where neither shape has more than one
// axis longer than 1 (the elements keep their order); otherwise its per-channel record goes,
// no range rather than a wrong one.
void drop_moved_channel_record(QuantTab& quant_tab, const std::string& name, const std::vector<int64_t>& old_shape,
                               const std::vector<int64_t>& new_shape);

// elementwise_rules.cpp
RuleResult _p_fuse_split_split_elements_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_mul_mul_add_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// split_graph_rules.cpp
RuleResult _p_reduce_transpose_op_around_sub_graph(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// axis_op_reshape_rules.cpp
RuleResult _p_reduce_reshape_op_around_axis_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_gather_rules.cpp
RuleResult _p_convert_rs_elements_rs_to_rs_gather_elements(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// join_rules.cpp
RuleResult _p_fuse_transformer_FFN_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_dim_shuffle_split_concat_to_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// scatternd_merge_rules.cpp
RuleResult _p_fuse_two_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_scatternd2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// The completed index block of the narrower ScatterND (int64), the base values for the
// positions it lacked (the base's type) and their side: [0] before its updates, [-1] after.
struct PadIndicesUpdate {
  Tensor require_indices;
  Tensor update_pad;
  std::vector<int64_t> update_concat_order;
};
// nullopt when the narrower block cannot be completed so.
std::optional<PadIndicesUpdate> get_pad_indices_update(const Tensor& data_const, const Tensor& indices_misalign,
                                                       const std::vector<int64_t>& indices_norm_shape,
                                                       const std::vector<int64_t>& indices_misalign_shape,
                                                       int64_t update_concat_axis, int64_t indices_concat_axis);

// split_cancel_rules.cpp
RuleResult _p_remove_concat_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_concat_slice(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_split_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_split_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table; bound for callers that name it.
RuleResult _p_remove_transpose_after_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// mesh_rules.cpp (planning in mesh_plan.h)
RuleResult _p_reduce_tp_in_mesh_forward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_reduce_tp_in_mesh_backward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// split_axis_rules.cpp
RuleResult _p_relocate_tp_rs_split_axis(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_relocate_rs_split_axis(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_absorb_gather_into_attention_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// noop_rules.cpp; the conv module also calls it for 1x1 global pools.
RuleResult _p_remove_invalid_node(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_redundant_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// convert_rules.cpp; transpose_to_reshape, resize and tile to concat are in no table.
RuleResult _p_convert_reshape_to_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_node_to_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gather_to_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gather_to_slice_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_transpose_to_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_resize_to_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_tile_to_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_transpose_rules.cpp (its tests in reshape_transpose.h)
RuleResult _p_fuse_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: the tensor between a Reshape and a Transpose given a batch of 1.
RuleResult _p_fuse_reshape_transpose_avoid_batch(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_transpose_reshape_avoid_batch(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// attention_rules.cpp
RuleResult _p_fuse_multihead_attention_reshape_to_gather_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// standardize_rules.cpp
RuleResult _p_merge_parallel_slice_exstandardize(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// parallel_rules.cpp
RuleResult _p_remove_parallel_node(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// stack_rules.cpp
// One entry of a node's description for the stacking: an attribute value, a tensor name
// (a text) or a constant's array.
struct SigItem {
  enum class Kind { NONE, INT, FLOAT, TEXT, LIST, ARRAY, OTHER };
  Kind kind = Kind::NONE;
  AttrValue value;
  std::optional<Tensor> array;
  static SigItem of(const AttrValue& v);
  static SigItem of(const Tensor& t);
  static SigItem name(const std::string& n);
};
bool is_input_same(const SigItem& in0, const SigItem& in1);

struct StackResult {
  Nodes nodes_rm;
  std::vector<std::unique_ptr<NodeProto>> nodes_add;
  std::vector<std::string> names_assign;
};
// Stacks the groups of like nodes among `op_names` beside the Split or Concat `stack_op`.
StackResult _merge_para_nodes(IRGraph& ir, NodeProto* stack_op, const std::vector<std::string>& para_tensors,
                              const std::vector<std::string>& op_names, const std::vector<std::string>& names_assign);
RuleResult _p_merge_parallel_op_around_split_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_merge_inner_math_op_in_split_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_reduce
