// Quantisation-table upkeep across one rewrite: the parameters of the tensors a rule
// removed are carried to the nodes it inserts. Runs after the rule and before removal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/quant_tab.h"

namespace vexo {

// May put data-type converter nodes at the front of `nodes_add`.
void _broadcast_quant_tab(IRGraph& ir, QuantTab& quant_tab, const std::vector<onnx::NodeProto*>& matched_nodes,
                          const std::vector<onnx::NodeProto*>& nodes_rm,
                          std::vector<std::unique_ptr<onnx::NodeProto>>& nodes_add, const std::string& ruler_name);

}  // namespace vexo
