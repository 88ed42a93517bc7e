// The recurrent rule module: rules that merge unrolled or paired LSTM nodes into one, fold
// the layout nodes after an LSTM or GRU into exLSTM/exGRU, and widen the LSTM batch; and
// its two tables.
#pragma once

#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_lstm {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_lstm();
const RuleTable& cvt_lstm();

// union_rules.cpp
// Walks back from `lstm_node` along the recurrent state, collecting the steps.
void _fuse_lstm(IRGraph& ir, NodeProto* lstm_node, Nodes& remove_node_list, std::vector<int64_t>& lstm_cnt);
RuleResult _p_fuse_lstm_union(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// bilstm_rules.cpp
RuleResult _p_fuse_forward_backward_bilstm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// layout_rules.cpp
RuleResult _p_fuse_rnn_transpose_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// batch_rules.cpp
RuleResult _p_align_lstm_batch(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// cell_rules.cpp
RuleResult _p_replace_lstm_union(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_lstm_union_with_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_lstm_union2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_lstm_union2_without_matmul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_lstm
