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

// split_graph_rules.cpp
RuleResult _p_reduce_transpose_op_around_sub_graph(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// mesh_rules.cpp (planning in mesh_plan.h)
RuleResult _p_reduce_tp_in_mesh_forward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_reduce_tp_in_mesh_backward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// split_axis_rules.cpp
RuleResult _p_relocate_tp_rs_split_axis(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_relocate_rs_split_axis(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_absorb_gather_into_attention_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// noop_rules.cpp; the conv module also calls it for 1x1 global pools.
RuleResult _p_remove_invalid_node(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_reduce
