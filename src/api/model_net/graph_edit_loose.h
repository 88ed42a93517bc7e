// Removal for a caller that rebuilds the graph before anyone reads the order of the name
// index `nodes` (the fusion pass between two rebuilds): the positions stay exact, only the
// order of the index's entries is given up, which spares each removal a rehash of every
// entry after it.
#pragma once

#include "api/model_net/ir_graph.h"

namespace vexo {

// As IRGraph::remove_nodes.
int64_t remove_nodes_loose(IRGraph& ir, IRGraph::NodeSpan nodes);

}  // namespace vexo
