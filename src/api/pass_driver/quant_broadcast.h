// Quantisation-table upkeep across one rewrite: ranges follow the rule's layout operators,
// tensors still without parameters become float16 islands behind float converters, and the
// weights of the rule's weighted nodes get their records. Runs after the rule and before
// its nodes are removed and inserted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/quantizer/no_quant.h"
#include "common/onnx_proto.h"
#include "common/quant_tab.h"

namespace vexo {

// Completes the weight and bias records of the weighted operators among `nodes`.
void _fill_missing_weight_q_par(IRGraph& ir, const std::vector<onnx::NodeProto*>& nodes, QuantTab& quant_tab);

// May put data-type converter nodes at the front of `nodes_add`, and others at its end.
void _broadcast_quant_tab(IRGraph& ir, QuantTab& quant_tab, const std::vector<onnx::NodeProto*>& matched_nodes,
                          const std::vector<onnx::NodeProto*>& nodes_rm,
                          std::vector<std::unique_ptr<onnx::NodeProto>>& nodes_add, const std::string& ruler_name);

// The entry `p` of the constant `name`: where its range does not cover the constant's values
// (a copied range, or values a rule wrote in place) it takes the range of its values, per
// channel where it is kept per channel.
void _fit_const_range(const IRGraph& ir, const std::string& name, QPar& p);

// The entries a rewrite added from position `first` on that name a constant: one given the
// range of another tensor (an own copy, a folded weight or bias) that does not cover its
// values takes the range of its values, per channel where it is kept per channel.
void _fit_new_const_ranges(const IRGraph& ir, QuantTab& quant_tab, size_t first);

}  // namespace vexo
