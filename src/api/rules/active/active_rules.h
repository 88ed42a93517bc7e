// The activation rule module: rules that turn clamps, swish, softplus, mish and their kin,
// written out in primitive operators, into the single operators the NPU runs, and its tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_active {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The result that removes `rm` and puts one node `op_type`(input) -> outputs, named `name`,
// in its place: what every rule collapsing a chain into one activation returns.
RuleResult one_node(Nodes rm, const std::string& op_type, const std::string& input,
                    const std::vector<std::string>& outputs, const std::string& name);
std::vector<std::string> outs(const NodeProto& n);

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_active();
const RuleTable& cvt_active();

// clip_rules.cpp
RuleResult convert_min_relu_to_clip(IRGraph& ir, NodeProto* min, NodeProto* relu, QuantTab& quant_tab);
RuleResult convert_min_max_to_clip(IRGraph& ir, NodeProto* min, NodeProto* max, QuantTab& quant_tab);
RuleResult _p_replace_min_max_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_max_min_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_min_relu_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_relu_min_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_relu_into_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_relu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_logic_where_to_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gate_rules.cpp
RuleResult _p_replace_exselfgate(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_exselfgate2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_exp_add_log_by_softplus(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_softplus_tanh_mul_by_exsoftgate(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gelu_rules.cpp
RuleResult _p_fuse_hardsigmoid_mul_to_hardswish(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_hardswish(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_gelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_gelu2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_tanh_gelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// prelu_rules.cpp
RuleResult _p_convert_abs_to_leakyrelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: the compiler takes a single-slope PRelu itself.
RuleResult _p_convert_prelu_to_leakyrelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_tf_prelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table.
RuleResult _p_split_per_element_prelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// glu_rules.cpp
RuleResult _p_fuse_split_sigmoid_mul_to_glu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_standardize_4d_glu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// masked_softmax_rules.cpp
RuleResult _p_fuse_where_softmax_to_exmaskedexpnorm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_bool_op_to_exmaskedexpnorm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_conv_add_to_where_for_softmax(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_reshape_exmaskedexpnorm_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: for rule sets that move a masked softmax on axis 0 or 2 to axis 1.
RuleResult _p_convert_exmaskedexpnorm_axis_to_1(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// softmax_rules.cpp
RuleResult _p_replace_torch_softmax(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_mxnet_softmax(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_softmax_to_exsoftmax13(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: for rule sets that convert a Softmax whose trailing dimensions are all 1.
RuleResult _p_convert_convert_softmax_to_exsoftmax13_equal(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: for rule sets that move a softmax on another axis to axis 1.
RuleResult _p_convert_softmax_axis_to_1(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_active
