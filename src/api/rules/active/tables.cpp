// The activation rule tables, in the order the fusion pass tries them. The layout is that
// of every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/active/active_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_active {

using rules::consecutive;
using rules::entry;
using rules::q_unequal;

namespace {

// A run whose q_equal is the pass's default.
RuleEntry glu_run() {
  // The counts go onto the entry after entry() has built it, a step that cannot be written inside
  // the table's braces, so this run gets a function of its own.
  RuleEntry e = entry({"Split", "Sigmoid", "Mul"}, _p_fuse_split_sigmoid_mul_to_glu);
  // One count per op type, in the order of the run: Split 1, Sigmoid 1, Mul 2. A change to the op
  // list needs the same change here. The other runs with counts pass them through consecutive()
  // and are wrapped in q_unequal(), which this one is not.
  e.n_pre_nodes = std::vector<int64_t>{1, 1, 2};
  return e;
}

}  // namespace

// The table is built on the first call and the same object is handed out by reference afterwards.
// Rule functions read their nodes by position: _p_replace_torch_softmax takes nodes[0] to nodes[4]
// as ReduceMax, Sub, Exp, ReduceSum, Div without checking the types, so an op list must keep the
// length and order its function expects. Several keys may share one function, which then has to
// cope with each of their runs.
const RuleTable& fuse_active() {
  // Order matters where one run contains another. Exp, ReduceSum, Div is the tail of the
  // replace_torch_softmax run, so the five-op entry stands first; tried earlier, the three-op
  // entry could take the tail and leave ReduceMax and Sub behind. Above opset 12 the five-op rule
  // declines, and the shorter one can still match.
  static const RuleTable table = {
      {"fuse_relu_into_clip", entry({"Clip", "Relu"}, _p_fuse_relu_into_clip)},
      {"fuse_two_relu", entry({"Relu", "Relu"}, _p_fuse_two_relu)},
      {"fuse_where_softmax_to_exmaskedexpnorm", entry({"Where", "Softmax"}, _p_fuse_where_softmax_to_exmaskedexpnorm)},
      {"fuse_where_softmax13_to_exmaskedexpnorm",
       entry({"Where", "exSoftmax13"}, _p_fuse_where_softmax_to_exmaskedexpnorm)},
      {"fuse_bool_op_to_exmaskedexpnorm", entry({"exMaskedExpNorm"}, _p_fuse_bool_op_to_exmaskedexpnorm)},
      {"fuse_reshape_exmaskedexpnorm_transpose",
       entry({"Reshape", "exMaskedExpNorm", "Transpose"}, _p_fuse_reshape_exmaskedexpnorm_transpose)},
      {"fuse_conv_add_to_where_for_softmax", entry({"Add", "Softmax"}, _p_fuse_conv_add_to_where_for_softmax)},
      {"fuse_conv_add_to_where_for_exsoftmax13", entry({"Add", "exSoftmax13"}, _p_fuse_conv_add_to_where_for_softmax)},
      {"fuse_conv_add_to_where_for_transpose_softmax",
       entry({"Add", "Transpose", "Softmax"}, _p_fuse_conv_add_to_where_for_softmax)},
      {"fuse_conv_add_to_where_for_transpose_exsoftmax13",
       entry({"Add", "Transpose", "exSoftmax13"}, _p_fuse_conv_add_to_where_for_softmax)},
      {"fuse_split_sigmoid_mul_to_glu", glu_run()},
      {"fuse_greater_where_to_clip", entry({"Greater", "Where"}, _p_fuse_logic_where_to_clip)},
      {"fuse_less_where_to_clip", entry({"Less", "Where"}, _p_fuse_logic_where_to_clip)},
      {"fuse_two_clip", entry({"Clip", "Clip"}, _p_fuse_two_clip)},
      {"replace_min_relu_by_clip", entry({"Min", "Relu"}, _p_replace_min_relu_by_clip)},
      {"replace_relu_min_by_clip", entry({"Relu", "Min"}, _p_replace_relu_min_by_clip)},
      {"replace_max_min_by_clip", entry({"Max", "Min"}, _p_replace_max_min_by_clip)},
      {"replace_min_max_by_clip", entry({"Min", "Max"}, _p_replace_min_max_by_clip)},
      {"replace_torch_softmax",
       q_unequal(consecutive({"ReduceMax", "Sub", "Exp", "ReduceSum", "Div"}, {1, 2, 1, 1, 2}, _p_replace_torch_softmax))},
      {"replace_mxnet_softmax", q_unequal(consecutive({"Exp", "ReduceSum", "Div"}, {1, 1, 2}, _p_replace_mxnet_softmax))},
      {"replace_tf_prelu", q_unequal(consecutive({"Mul", "Relu", "Mul", "Relu", "Add"}, {1, 1, 1, 1, 2}, _p_replace_tf_prelu))},
      {"fuse_hardsigmoid_mul_to_hardswish",
       q_unequal({"HardSigmoid", "Mul"}, _p_fuse_hardsigmoid_mul_to_hardswish)},
      {"replace_torch_hardswish", q_unequal(consecutive({"Add", "Clip", "Mul", "Mul"}, {1, 1, 1, 2}, _p_replace_torch_hardswish))},
      {"replace_torch_hardswish2", q_unequal(consecutive({"Add", "Clip", "Mul", "Mul"}, {1, 1, 2, 1}, _p_replace_torch_hardswish))},
      {"replace_exselfgate", q_unequal(consecutive({"Sigmoid", "Mul"}, {1, 2}, _p_replace_exselfgate))},
      {"replace_exselfgate2", q_unequal(consecutive({"Mul", "Sigmoid", "Mul"}, {1, 1, 2}, _p_replace_exselfgate2))},
      {"replace_exselfgate3", q_unequal(consecutive({"Add", "Sigmoid", "Mul"}, {1, 1, 2}, _p_replace_exselfgate2))},
      {"replace_torch_gelu", q_unequal(consecutive({"Div", "Erf", "Add", "Mul", "Mul"}, {1, 1, 1, 2, 1}, _p_replace_torch_gelu))},
      {"replace_torch_gelu2", q_unequal(consecutive({"Mul", "Pow", "Mul", "Add", "Mul", "Tanh", "Add", "Mul"}, {1, 1, 1, 2, 1, 1, 1, 2},
                                  _p_replace_torch_gelu2))},
      {"replace_torch_gelu3", q_unequal(consecutive({"Mul", "Div", "Erf", "Add", "Mul"}, {1, 1, 1, 1, 2}, _p_replace_torch_gelu))},
      {"replace_torch_tanh_gelu", q_unequal(consecutive({"Mul", "Mul", "Mul", "Add", "Mul", "Tanh", "Add", "Mul", "Mul"},
                                      {1, 2, 1, 2, 1, 1, 1, 2, 1}, _p_replace_torch_tanh_gelu))},
      {"replace_exp_add_log_by_softplus", q_unequal({"Exp", "Add", "Log"}, _p_replace_exp_add_log_by_softplus)},
      {"replace_softplus_tanh_mul_by_exsoftgate",
       q_unequal({"Softplus", "Tanh", "Mul"}, _p_replace_softplus_tanh_mul_by_exsoftgate)},
  };
  return table;
}

// Rules that start from a single node. A Softmax converted here becomes an exSoftmax13, which its
// key no longer matches, so the conversion does not repeat on its own result.
const RuleTable& cvt_active() {
  // Below opset 13 the first rule returns an empty result and the Softmax keeps its type. That is
  // why fuse_active() lists its Where and Add runs once with Softmax and once with exSoftmax13: a
  // new softmax fusion needs both keys to match before and after conversion.
  static const RuleTable table = {
      {"convert_softmax_to_exsoftmax13", entry({"Softmax"}, _p_convert_softmax_to_exsoftmax13)},
      {"convert_abs_to_leakyrelu", entry({"Abs"}, _p_convert_abs_to_leakyrelu)},
      {"standardize_4d_glu", entry({"exGate"}, _p_standardize_4d_glu)},
  };
  return table;
}

}  // namespace vexo::rules_active
