// The dimension rule tables, in the order the fusion pass tries them. The layout is that of
// every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/dims/dims_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_dims {

using rules::entry;

// Pairs operator patterns with the functions that rewrite them, split over three tables: graph
// simplifications, conversions towards 4-D forms, and rewrites to forms the hardware runs. Each
// accessor builds its table on its first call and hands out the same object afterwards, so the
// tables hold no per-model state. An entry joins a label, the op types to match and a handler; the
// handler gets the matched nodes and does the finer checks itself, as _p_fix_softmax_axis does
// when it returns an empty result for a node it leaves alone. One handler often serves many op
// types, so a change to it reaches every entry that names it.
const RuleTable& fuse_dims() {
  // Six entries share one handler, and Sub, Div, Greater and Less give another result when their
  // operands are swapped, so an edit to that handler must not rely on operand order being free as
  // it is for Add and Mul. The last entry is the one pattern here with two op types, Expand and
  // then Reshape; its handler is written for a pair, not for a lone node.
  static const RuleTable table = {
      {"eliminate_add_redundancy_const_dim", entry({"Add"}, _p_eliminate_elements_op_redundancy_const_dim)},
      {"eliminate_sub_redundancy_const_dim", entry({"Sub"}, _p_eliminate_elements_op_redundancy_const_dim)},
      {"eliminate_mul_redundancy_const_dim", entry({"Mul"}, _p_eliminate_elements_op_redundancy_const_dim)},
      {"eliminate_div_redundancy_const_dim", entry({"Div"}, _p_eliminate_elements_op_redundancy_const_dim)},
      {"eliminate_greater_redundancy_const_dim", entry({"Greater"}, _p_eliminate_elements_op_redundancy_const_dim)},
      {"eliminate_less_redundancy_const_dim", entry({"Less"}, _p_eliminate_elements_op_redundancy_const_dim)},
      {"convert_expand_to_gather_before_rs", entry({"Expand", "Reshape"}, _p_convert_expand_to_gather_before_rs)},
  };
  // The reference stays valid after the call because the table is a static local; a plain local
  // here would leave the caller with a dangling reference.
  return table;
}

// Holds the conversions that bring operators to 4-D, followed by rules that align inputs, replace
// an operator or set keepdims. Every pattern is a single op type, so the handlers start from one
// node and must look up its neighbours themselves.
const RuleTable& cvt_dims() {
  // Position matters where an op type occurs more than once. ReduceSum is listed three times: the
  // unsqueeze rule comes first, then the conversion to Conv, then the keepdims rule; Mul, Add, Sub
  // and Div likewise meet _p_unsqueeze_to_4d before _p_input_align_4D. Moving an entry changes
  // which form of the node the later rules see. Labels do not always repeat the op type: the swish
  // entry matches exSelfGate, the mish entry exSoftGate and the exMeanvarnorm entry
  // exZScoreNormalization, so look for an operator by the list inside entry().
  static const RuleTable table = {
      {"unsqueeze_to_4d_conv", entry({"Conv"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_deconv", entry({"ConvTranspose"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_avgpool", entry({"AveragePool"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_maxpool", entry({"MaxPool"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_global_avgpool", entry({"GlobalAveragePool"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_global_maxpool", entry({"GlobalMaxPool"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_relu", entry({"Relu"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_clip", entry({"Clip"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_leakyrelu", entry({"LeakyRelu"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_elu", entry({"Elu"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_sigmoid", entry({"Sigmoid"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_softmax", entry({"Softmax"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_exsoftmax13", entry({"exSoftmax13"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_logsoftmax", entry({"LogSoftmax"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_softplus", entry({"Softplus"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_mul", entry({"Mul"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_cast", entry({"Cast"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_not", entry({"Not"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_add", entry({"Add"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_sub", entry({"Sub"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_div", entry({"Div"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_greater", entry({"Greater"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_less", entry({"Less"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_equal", entry({"Equal"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_greater_equal", entry({"GreaterOrEqual"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_less_equal", entry({"LessOrEqual"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_exp", entry({"Exp"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_log", entry({"Log"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_sqrt", entry({"Sqrt"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_pow", entry({"Pow"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_tanh", entry({"Tanh"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_atan", entry({"Atan"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_sin", entry({"Sin"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_cos", entry({"Cos"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reciprocal", entry({"Reciprocal"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_floor", entry({"Floor"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_split", entry({"Split"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_concat", entry({"Concat"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_transpose", entry({"Transpose"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_exlanenorm", entry({"exLaneNorm"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_exMeanvarnorm", entry({"exZScoreNormalization"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reducemean", entry({"ReduceMean"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_matmul", entry({"MatMul"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_slice", entry({"Slice"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_exgelu", entry({"exGelu"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_pad", entry({"Pad"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_expand", entry({"Expand"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reducemax", entry({"ReduceMax"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reducemin", entry({"ReduceMin"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reducesum", entry({"ReduceSum"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reducel2", entry({"ReduceL2"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_argmax", entry({"ArgMax"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_argmin", entry({"ArgMin"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_bn", entry({"BatchNormalization"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_in", entry({"InstanceNormalization"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_swish", entry({"exSelfGate"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_mish", entry({"exSoftGate"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_exdataconvert", entry({"exDataConvert"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_and", entry({"And"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_where", entry({"Where"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_resize", entry({"Resize"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_reshape_with_elementwise_op",
       entry({"Reshape"}, _p_unsqueeze_to_4d_reshape_with_elementwise_op)},
      {"unsqueeze_to_4d_erf", entry({"Erf"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_scatternd", entry({"ScatterND"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_gather", entry({"Gather"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_gatherelements", entry({"GatherElements"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_topk", entry({"TopK"}, _p_unsqueeze_to_4d)},
      {"unsqueeze_to_4d_lpnormalization", entry({"LpNormalization"}, _p_unsqueeze_to_4d)},
      {"input_align_4D_mul", entry({"Mul"}, _p_input_align_4D)},
      {"input_align_4D_add", entry({"Add"}, _p_input_align_4D)},
      {"input_align_4D_sub", entry({"Sub"}, _p_input_align_4D)},
      {"input_align_4D_div", entry({"Div"}, _p_input_align_4D)},
      {"input_output_align_nd_expand", entry({"Expand"}, _p_input_output_align_nd_expand)},
      {"convert_reduce_L2_to_pow_sum_pow", entry({"ReduceL2"}, _p_convert_reduce_L2_to_pow_sum_pow)},
      {"convert_reduce_sum_to_conv", entry({"ReduceSum"}, _p_convert_reduce_sum_to_conv)},
      {"convert_tile_to_expand", entry({"Tile"}, _p_convert_tile_to_expand)},
      {"convert_keepdims_to_1_reducemean", entry({"ReduceMean"}, _p_convert_keepdims_to_1)},
      {"convert_keepdims_to_1_reducemax", entry({"ReduceMax"}, _p_convert_keepdims_to_1)},
      {"convert_keepdims_to_1_reducemin", entry({"ReduceMin"}, _p_convert_keepdims_to_1)},
      {"convert_keepdims_to_1_reducesum", entry({"ReduceSum"}, _p_convert_keepdims_to_1)},
      {"convert_keepdims_to_1_argmin", entry({"ArgMin"}, _p_convert_keepdims_to_1)},
      {"convert_keepdims_to_1_argmax", entry({"ArgMax"}, _p_convert_keepdims_to_1)},
      {"keepdims_gather", entry({"Gather"}, _p_keepdims)},
  };
  return table;
}

// Only exSoftmax13 is listed for the softmax fix, so a plain Softmax node is not matched by this
// table. The handler also passes over inputs whose shape is unknown or not 4-D, which means a
// softmax of another rank has to become 4-D before this entry can act on it.
const RuleTable& hw_dims() {
  // The softmax rewrite does not retrigger itself: it emits exSoftmax13 with axis 1, which the
  // handler declines. For input [1, 8, 16, 32] and axis 2 it reshapes to [8, 16, 1, 32], runs
  // along axis 1 and reshapes back; for [2, 3, 4, 5] and axis 2 no leading size is 1, so it
  // transposes to [2, 4, 3, 5] and back instead.
  static const RuleTable table = {
      {"gather_to_conv", entry({"Gather"}, _p_gather_to_conv)},
      {"fix_exsoftmax_axis", entry({"exSoftmax13"}, _p_fix_softmax_axis)},
  };
  return table;
}

}  // namespace vexo::rules_dims
