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

using rules::entry;
using rules::limited;

const RuleTable& fuse_reduce() {
  static const RuleTable table = {
      {"bypass_two_transpose", entry({"Transpose"}, _p_bypass_two_transpose)},
      {"bypass_two_reshape", entry({"Reshape"}, _p_bypass_two_reshape)},
      {"fuse_two_reshape", entry({"Reshape", "Reshape"}, _p_fuse_two_reshape)},
      {"fuse_two_transpose", entry({"Transpose", "Transpose"}, _p_fuse_two_transpose)},
      {"fuse_two_dataconvert", entry({"exDataConvert", "exDataConvert"}, _p_fuse_two_dataconvert)},
      {"fuse_cast_into_equal", entry({"Cast", "Equal"}, _p_fuse_cast_into_equal)},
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
      {"remove_invalid_maxpool", entry({"MaxPool"}, _p_remove_invalid_node)},
      {"remove_invalid_avgpool", entry({"AveragePool"}, _p_remove_invalid_node)},
      {"reduce_transpose_op_around_split_sub_graph", limited({"Split"}, _p_reduce_transpose_op_around_sub_graph)},
      {"reduce_tp_in_mesh_forward", limited({"Transpose"}, _p_reduce_tp_in_mesh_forward)},
      {"reduce_tp_in_mesh_backward", limited({"Transpose"}, _p_reduce_tp_in_mesh_backward)},
      {"relocate_tp_rs_split_axis", entry({"Transpose", "Reshape", "Split"}, _p_relocate_tp_rs_split_axis)},
      {"relocate_rs_split_axis", entry({"Reshape", "Split"}, _p_relocate_rs_split_axis)},
      {"absorb_gather_into_attention_conv", entry({"Conv"}, _p_absorb_gather_into_attention_conv)},
  };
  return table;
}

const RuleTable& cvt_reduce() {
  static const RuleTable table = {};
  return table;
}

}  // namespace vexo::rules_reduce
