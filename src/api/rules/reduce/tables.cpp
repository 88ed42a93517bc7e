// The reduction rule tables, in the order the fusion pass tries them.
//
// Layout of every rule module (src/api/rules/<module>/): <module>_rules.h declares the tables
// and the rule functions; one source per rule family holds the rules (transpose_rules.cpp,
// reshape_rules.cpp, ...), each drawn before/after above its function; this file holds the
// tables, one line per entry, in table order, built with the line builders of
// src/api/rules/table_entry.h. A key's line names its function, so one search
// for the key, then one for the function, finds the rule. Keys are public (users list them in
// `disable_rules`) and are kept exactly as written, misspellings included. Entries whose rules
// have not landed yet are left out; they go in at their position when they do.
#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_reduce {

using rules::consecutive;
using rules::entry;
using rules::limited;
using rules::q_unequal;

// A pattern's op types fix what its function finds at each position.
// _p_merge_parallel_slice_exstandardize takes nodes[0] as the Slice and nodes[1] as the
// exStandardize, so swapping or shortening that list breaks the function. "bypass_two_transpose"
// lists one Transpose because its function walks the root's readers itself, while
// "fuse_two_transpose" lists two and reads nodes[1]. Rule functions receive the graph, the nodes
// and the quantisation table but not the key. One that serves several entries, such as
// _p_remove_invalid_node, must therefore tell its cases apart by the nodes, while each op type
// keeps a key of its own.
const RuleTable& fuse_reduce() {
  // Position matters where two entries fit the same nodes. For Transpose {0,2,3,1} followed by
  // {0,3,1,2}, the inverse of the first is {0,3,1,2}, so the bypass, tried first, hands X to the
  // readers. The later fuse composes perm0[perm1[i]] into {0,1,2,3} and would reach the same end.
  // It still has work of its own: pairs that do not cancel, pairs without a recorded shape, and
  // pairs whose last output is a model output, all of which the bypass skips. For the two
  // "consecutive" entries, the number list has one number per op type, so both lists must change
  // together.
  static const RuleTable table = {
      {"bypass_two_transpose", entry({"Transpose"}, _p_bypass_two_transpose)},
      {"bypass_two_reshape", entry({"Reshape"}, _p_bypass_two_reshape)},
      {"fuse_two_reshape", entry({"Reshape", "Reshape"}, _p_fuse_two_reshape)},
      {"fuse_two_transpose", entry({"Transpose", "Transpose"}, _p_fuse_two_transpose)},
      {"fuse_two_dataconvert", entry({"exDataConvert", "exDataConvert"}, _p_fuse_two_dataconvert)},
      {"fuse_focus_slice", consecutive({"Slice", "Slice", "Slice", "Slice", "Concat"}, {1, 1, 1, 1, 4}, _p_fuse_focus_slice)},
      {"fuse_focus_slice2", consecutive({"Slice", "Slice", "Slice", "Slice", "Slice", "Slice", "Concat"}, {1, 1, 1, 1, 1, 1, 4}, _p_fuse_focus_slice2)},
      {"fuse_two_slice", entry({"Slice", "Slice"}, _p_fuse_two_slice)},
      {"fuse_cast_into_equal", entry({"Cast", "Equal"}, _p_fuse_cast_into_equal)},
      {"fuse_transpose_reshape_transpose", entry({"Transpose", "Reshape", "Transpose"}, _p_fuse_transpose_reshape_transpose)},
      {"fuse_reshape_transpose", entry({"Reshape", "Transpose"}, _p_fuse_reshape_transpose)},
      {"fuse_transpose_reshape", entry({"Transpose", "Reshape"}, _p_fuse_reshape_transpose)},
      {"fuse_transformer_FFN_reshape", entry({"Reshape", "Add"}, _p_fuse_transformer_FFN_reshape)},
      {"fuse_channel_shuffle_split_concat_to_gather",
       entry({"Split", "Concat"}, _p_fuse_dim_shuffle_split_concat_to_gather)},
      {"fuse_two_concat", entry({"Concat", "Concat"}, _p_fuse_two_concat)},
      {"fuse_two_scatternd", entry({"ScatterND", "ScatterND"}, _p_fuse_two_scatternd)},
      {"fuse_two_scatternd2", entry({"ScatterND", "ScatterND"}, _p_fuse_two_scatternd2)},
      {"fuse_gather_add_scatternd", entry({"Gather", "Add", "ScatterND"}, _p_fuse_to_reduction_scatternd)},
      {"fuse_two_gather", entry({"Gather", "Gather"}, _p_fuse_two_gather)},
      {"fuse_conv_gather", entry({"Conv", "Gather"}, _p_fuse_conv_gather)},
      {"fuse_exdotproduct_gather", entry({"exDotProduct", "Gather"}, _p_fuse_exdotproduct_gather)},
      {"fuse_split_split_elements_op", entry({"Split"}, _p_fuse_split_split_elements_op)},
      {"fuse_mul_mul_add_to_mul", entry({"Mul", "Add"}, _p_fuse_mul_mul_add_to_mul)},
      {"fuse_multihead_attention_reshape_to_gather_split",
       q_unequal({"Split"}, _p_fuse_multihead_attention_reshape_to_gather_split)},
      {"replace_inner_dim_shuffle_tp_rs_to_rs_gather",
       limited({"Transpose", "Reshape"}, _p_replace_inner_dim_shuffle_to_gather)},
      {"replace_inner_dim_shuffle_rs_tp_to_gather_rs",
       limited({"Reshape", "Transpose"}, _p_replace_inner_dim_shuffle_to_gather)},
      {"replace_split_concat_by_reshape", q_unequal({"Split", "Concat"}, _p_replace_split_concat_by_reshape)},
      {"replace_parallel_slice_by_split", entry({"Slice"}, _p_replace_parallel_slice_by_split)},
      {"replace_step_pick_maxpool_to_gather", entry({"MaxPool"}, _p_replace_step_pick_pool_to_gather)},
      {"replace_step_pick_avgpool_to_gather", entry({"AveragePool"}, _p_replace_step_pick_pool_to_gather)},
      {"remove_invalid_reshape", entry({"Reshape"}, _p_remove_invalid_node)},
      {"remove_invalid_transpose", entry({"Transpose"}, _p_remove_invalid_node)},
      {"remove_invalid_cast", entry({"Cast"}, _p_remove_invalid_node)},
      {"remove_invalid_slice", entry({"Slice"}, _p_remove_invalid_node)},
      {"remove_invalid_dataconvert", entry({"exDataConvert"}, _p_remove_invalid_node)},
      {"remove_invalid_add", entry({"Add"}, _p_remove_invalid_node)},
      {"remove_invalid_sub", entry({"Sub"}, _p_remove_invalid_node)},
      {"remove_invalid_mul", entry({"Mul"}, _p_remove_invalid_node)},
      {"remove_invalid_expand", entry({"Expand"}, _p_remove_invalid_node)},
      {"remove_invalid_concat", entry({"Concat"}, _p_remove_invalid_node)},
      {"remove_invalid_split", entry({"Split"}, _p_remove_invalid_node)},
      {"remove_invalid_resize", entry({"Resize"}, _p_remove_invalid_node)},
      {"remove_invalid_pad", entry({"Pad"}, _p_remove_invalid_node)},
      {"remove_invalid_where", entry({"Where"}, _p_remove_invalid_node)},
      {"remove_invalid_relu", entry({"Relu"}, _p_remove_invalid_node)},
      {"remove_invalid_scatternd", entry({"ScatterND"}, _p_remove_invalid_node)},
      {"remove_invalid_bn", entry({"BatchNormalization"}, _p_remove_invalid_node)},
      {"remove_invalid_reducemen", entry({"ReduceMean"}, _p_remove_invalid_node)},
      {"remove_invalid_reducesum", entry({"ReduceSum"}, _p_remove_invalid_node)},
      {"remove_invalid_reducemax", entry({"ReduceMax"}, _p_remove_invalid_node)},
      {"remove_redundant_scatternd", entry({"ScatterND", "ScatterND"}, _p_remove_redundant_scatternd)},
      {"remove_invalid_maxpool", entry({"MaxPool"}, _p_remove_invalid_node)},
      {"remove_invalid_avgpool", entry({"AveragePool"}, _p_remove_invalid_node)},
      {"remove_parallel_relu", entry({"Relu"}, _p_remove_parallel_node)},
      {"remove_parallel_maxpool", entry({"MaxPool"}, _p_remove_parallel_node)},
      {"remove_parallel_avgpool", entry({"AveragePool"}, _p_remove_parallel_node)},
      {"remove_parallel_reshape", entry({"Reshape"}, _p_remove_parallel_node)},
      {"remove_parallel_transpose", entry({"Transpose"}, _p_remove_parallel_node)},
      {"remove_parallel_slice", entry({"Slice"}, _p_remove_parallel_node)},
      {"remove_parallel_softmax", entry({"Softmax"}, _p_remove_parallel_node)},
      {"remove_parallel_exsoftmax13", entry({"exSoftmax13"}, _p_remove_parallel_node)},
      {"remove_parallel_cast", entry({"Cast"}, _p_remove_parallel_node)},
      {"remove_parallel_sub", entry({"Sub"}, _p_remove_parallel_node)},
      {"remove_parallel_leakyrelu", entry({"LeakyRelu"}, _p_remove_parallel_node)},
      {"remove_parallel_1x1_conv", entry({"Conv"}, _p_remove_parallel_node)},
      {"remove_parallel_swish", entry({"exSelfGate"}, _p_remove_parallel_node)},
      {"remove_parallel_equal", entry({"Equal"}, _p_remove_parallel_node)},
      {"remove_parallel_mul", entry({"Mul"}, _p_remove_parallel_node)},
      {"remove_parallel_expand", entry({"Expand"}, _p_remove_parallel_node)},
      {"remove_parallel_split", entry({"Split"}, _p_remove_parallel_node)},
      {"remove_parallel_gather", entry({"Gather"}, _p_remove_parallel_node)},
      {"remove_parallel_scatternd", entry({"ScatterND"}, _p_remove_parallel_node)},
      {"remove_parallel_exdataconvert", entry({"exDataConvert"}, _p_remove_parallel_node)},
      {"remove_parallel_floor", entry({"Floor"}, _p_remove_parallel_node)},
      {"remove_parallel_concat", entry({"Concat"}, _p_remove_parallel_node)},
      {"remove_parallel_exstandardize", entry({"exStandardize"}, _p_remove_parallel_node)},
      {"merge_parallel_op_after_split", entry({"Split"}, _p_merge_parallel_op_around_split_concat)},
      {"merge_parallel_op_before_concat", entry({"Concat"}, _p_merge_parallel_op_around_split_concat)},
      {"merge_inner_math_op_between_split_concat", entry({"Split"}, _p_merge_inner_math_op_in_split_concat)},
      {"merge_parallel_slice_exstandardize", entry({"Slice", "exStandardize"}, _p_merge_parallel_slice_exstandardize)},
      {"remove_top_reshape", entry({"Reshape"}, _p_remove_top_reshape)},
      {"remove_reshape_after_add", entry({"Add"}, _p_remove_reshape_after_add)},
      {"remove_reshape_after_mul", entry({"Mul"}, _p_remove_reshape_after_add)},
      {"remove_reshape_after_div", entry({"Div"}, _p_remove_reshape_after_add)},
      {"remove_reshape_before_add", entry({"Add"}, _p_remove_reshape_before_add)},
      {"remove_reshape_before_mul", entry({"Mul"}, _p_remove_reshape_before_add)},
      {"remove_mul_before_add", entry({"Add"}, _p_remove_mul_before_add)},
      {"remove_dataconvert_for_q_op", entry({"exDataConvert"}, _p_remove_dataconvert_for_q_op)},
      {"remove_concat_split", entry({"Concat", "Split"}, _p_remove_concat_split)},
      {"remove_concat_slice", entry({"Concat", "Slice"}, _p_remove_concat_slice)},
      {"fuse_split_concat", entry({"Split"}, _p_fuse_split_concat)},
      {"fuse_split_split", entry({"Split"}, _p_fuse_split_split)},
      {"fuse_gather_gather_reshape", entry({"Gather", "Gather", "Reshape"}, _p_fuse_gather_gather_reshape)},
      {"reduce_transpose_op_around_split_sub_graph", limited({"Split"}, _p_reduce_transpose_op_around_sub_graph)},
      {"reduce_reshape_op_around_concat", limited({"Concat"}, _p_reduce_reshape_op_around_axis_op)},
      {"reduce_reshape_op_around_split", limited({"Split"}, _p_reduce_reshape_op_around_axis_op)},
      {"reduce_tp_in_mesh_forward", limited({"Transpose"}, _p_reduce_tp_in_mesh_forward)},
      {"reduce_tp_in_mesh_backward", limited({"Transpose"}, _p_reduce_tp_in_mesh_backward)},
      {"relocate_tp_rs_split_axis", entry({"Transpose", "Reshape", "Split"}, _p_relocate_tp_rs_split_axis)},
      {"relocate_rs_split_axis", entry({"Reshape", "Split"}, _p_relocate_rs_split_axis)},
      {"absorb_gather_into_attention_conv", entry({"Conv"}, _p_absorb_gather_into_attention_conv)},
  };
  // The reference stays valid until the program ends, because the table is a function-local static
  // built by the first call and shared by later ones. That also lets a static initialiser in
  // another source file call this function without depending on the order in which files are
  // initialised. The table is const and holds no state of a particular graph: what a rule changes
  // lies in the IRGraph and QuantTab passed to it. A caller that wants to leave out some keys has
  // to skip them or work on its own copy.
  return table;
}

// These entries rewrite one kind of node into another, and a caller can take them without the
// fusions above. The two tables meet in the graph: no pattern in fuse_reduce lists Squeeze,
// Unsqueeze, Flatten, Dropout or Identity, so such a node cannot match there as it stands, whereas
// Reshape appears in many of its patterns. A Slice made from a Gather can likewise match
// "merge_parallel_slice_exstandardize", where unit_step_axis reads a missing steps input as step
// 1. A change in the form of the nodes produced here can thus decide which fusions apply later.
const RuleTable& cvt_reduce() {
  // Gather heads two entries, and the one listed first is tried first, so swapping them can change
  // which rewrite a Gather gets. The four Reshape, op, Reshape entries share one function and
  // differ only in the middle type, which makes nodes[1] the place to tell them apart. Add and Mul
  // give the same result with their inputs swapped, but Sub and Div do not: 6 - 2 is 4 and 2 - 6
  // is -4. Any change to that shared function must therefore hold for both input orders, not just
  // for Add. The six entries on _p_convert_node_to_reshape are likewise affected together.
  static const RuleTable table = {
      {"convert_reshape_to_transpose", limited({"Reshape"}, _p_convert_reshape_to_transpose)},
      {"convert_squeeze_to_reshape", entry({"Squeeze"}, _p_convert_node_to_reshape)},
      {"convert_unsqueeze_to_reshape", entry({"Unsqueeze"}, _p_convert_node_to_reshape)},
      {"convert_flatten_to_reshape", entry({"Flatten"}, _p_convert_node_to_reshape)},
      {"convert_dropout_to_reshape", entry({"Dropout"}, _p_convert_node_to_reshape)},
      {"convert_identity_to_reshape", entry({"Identity"}, _p_convert_node_to_reshape)},
      {"convert_expand_to_reshape", entry({"Expand"}, _p_convert_node_to_reshape)},
      {"convert_gather_to_reshape", limited({"Gather"}, _p_convert_gather_to_reshape)},
      {"convert_gather_to_slice_reshape", limited({"Gather"}, _p_convert_gather_to_slice_reshape)},
      {"convert_rs_add_rs_to_rs_gather_elements", entry({"Reshape", "Add", "Reshape"}, _p_convert_rs_elements_rs_to_rs_gather_elements)},
      {"convert_rs_mul_rs_to_rs_gather_elements", entry({"Reshape", "Mul", "Reshape"}, _p_convert_rs_elements_rs_to_rs_gather_elements)},
      {"convert_rs_sub_rs_to_rs_gather_elements", entry({"Reshape", "Sub", "Reshape"}, _p_convert_rs_elements_rs_to_rs_gather_elements)},
      {"convert_rs_div_rs_to_rs_gather_elements", entry({"Reshape", "Div", "Reshape"}, _p_convert_rs_elements_rs_to_rs_gather_elements)},
  };
  // As in fuse_reduce, the caller gets a reference to one table built on the first call, and C++
  // guarantees that concurrent first calls build it once. Binding the result to a const reference
  // avoids copying the entries. An entry added above takes effect for each caller of this
  // function, and its place in the list is part of its behaviour, so it belongs before any entry
  // with the same pattern that it should get ahead of.
  return table;
}

}  // namespace vexo::rules_reduce
