// Removal for a caller that rebuilds the graph before anyone reads the order of the name
// index `nodes` (the fusion pass between two rebuilds): the positions stay exact, only the
// order of the index's entries is given up, which spares each removal a rehash of every
// entry after it.
#pragma once

#include "api/model_net/ir_graph.h"

namespace vexo {

// As IRGraph::remove_nodes.
int64_t remove_nodes_loose(IRGraph& ir, IRGraph::NodeSpan nodes);

// What replace_nodes_loose gives: remove_nodes_loose's result, the node then at that
// position (null when there is none), and insert_nodes' result.
struct Replacement {
  int64_t removed_at = -1;
  onnx::NodeProto* after_removal = nullptr;
  int64_t placed_at = -1;
};

// remove_nodes_loose(removed), then insert_nodes(placed, near_nodes), with the positions
// of the name index renumbered once for both instead of once per removal batch and per
// placed node (where as many nodes are placed as removed, only the stretch between them).
Replacement replace_nodes_loose(IRGraph& ir, IRGraph::NodeSpan removed, IRGraph::NodeSpan placed,
                                IRGraph::NodeSpan near_nodes = {});

}  // namespace vexo
