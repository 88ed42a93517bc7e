// Queries the rewrite rules and the channel pruning put to the graph: the channel
// alignment unit of the target, and the op types next to a node.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"

namespace vexo {

// 16 channels (8 on "lite" and "w2"), halved for 16-bit activations and while the
// activation dtype is not set yet.
int64_t align_sub_c(const IRGraph& ir);

// Op type -> count over the distinct producers and then consumers of `node`, in the
// order first met.
std::vector<std::pair<std::string, int64_t>> get_op_type_around_node(IRGraph& ir, const onnx::NodeProto& node);

}  // namespace vexo
