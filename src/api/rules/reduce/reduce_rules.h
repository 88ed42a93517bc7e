// The reduction rule module: rules that bypass, merge or drop Reshape, Transpose, Cast and
// data-conversion nodes, and its two tables. Other modules call the tables and a few rules.
#pragma once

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

// type_rules.cpp
RuleResult _p_fuse_cast_into_equal(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_dataconvert(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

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

// elementwise_rules.cpp
RuleResult _p_fuse_split_split_elements_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_mul_mul_add_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// noop_rules.cpp; the conv module also calls it for 1x1 global pools.
RuleResult _p_remove_invalid_node(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_reduce
