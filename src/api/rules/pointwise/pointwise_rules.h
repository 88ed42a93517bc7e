// The element-wise rule module: rules that rewrite Reciprocal, Neg, Sum, Sub and Div into
// Add and Mul by constants, merge and shrink constant operands, fold them into a
// BatchNormalization, and make channel or spatial broadcasts explicit; and its two tables.
#pragma once

#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_pointwise {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_pointwise();
const RuleTable& cvt_pointwise();

// unary_rules.cpp
RuleResult _p_convert_reciprocal_to_div(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_neg_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_sum_to_add(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_sub_to_add(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_div_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// const_rules.cpp
RuleResult _p_fuse_two_pointwise(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_shrink_pointwise_op_const(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// bn_rules.cpp
RuleResult _p_fuse_add_into_bn(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_mul_add_by_bn(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// broadcast_rules.cpp
RuleResult _p_convert_sub_to_conv_sub(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_mul_to_expand_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: a rule set that wants them names them.
RuleResult _p_pre_reshape_for_parallel_math_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_mul_to_channel_pixel_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// arith_rules.cpp, in no table
RuleResult _p_convert_where_to_sub_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_expand_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_pointwise
