// Removal for a caller that rebuilds the graph before anyone reads the order of the name
// index `nodes` (the fusion pass between two rebuilds): the positions stay exact, only the
// order of the index's entries is given up, which spares each removal a rehash of every
// entry after it.
#pragma once

#include "api/model_net/ir_graph.h"

namespace vexo {

// As IRGraph::remove_nodes; inside a LoosePositions scope the moves of the name index's
// positions stay pending, so a removal costs what it changes rather than the list's length.
int64_t remove_nodes_loose(IRGraph& ir, IRGraph::NodeSpan nodes);

// What replace_nodes_loose gives: remove_nodes_loose's result, the node then at that
// position (null when there is none), and insert_nodes' result.
struct Replacement {
  int64_t removed_at = -1;
  onnx::NodeProto* after_removal = nullptr;
  int64_t placed_at = -1;
};

// remove_nodes_loose(removed), then insert_nodes(placed, near_nodes), with the moves of the
// name index's positions written once for both instead of once per removal batch and per
// placed node; inside a LoosePositions scope they are kept pending across edits, so an edit
// costs what it changes rather than the length of the list.
Replacement replace_nodes_loose(IRGraph& ir, IRGraph::NodeSpan removed, IRGraph::NodeSpan placed,
                                IRGraph::NodeSpan near_nodes = {});

// remove_nodes_loose({node}), then insert_node at the place `node` had, for a converter that
// swaps one node for another where it stands; the stored node is returned. Costs what it
// changes inside a LoosePositions scope, as replace_nodes_loose does.
onnx::NodeProto* replace_node_in_place_loose(IRGraph& ir, onnx::NodeProto* node, const onnx::NodeProto& with);

// IRGraph::insert_node at `idx`, costing what it changes inside a LoosePositions scope, as
// replace_nodes_loose does; the stored node is returned.
onnx::NodeProto* insert_node_loose(IRGraph& ir, int64_t idx, const onnx::NodeProto& node);

// While it lives, the moves replace_nodes_loose makes on `ir` (on this thread) stay pending:
// IRGraph::index applies them, and they are written into the entries of `nodes` when they
// pile up, by settle_positions and when the scope ends. Anyone reading `nodes` positions
// directly while it lives calls settle_positions first.
class LoosePositions {
 public:
  explicit LoosePositions(IRGraph& ir);
  ~LoosePositions();
  LoosePositions(const LoosePositions&) = delete;
  LoosePositions& operator=(const LoosePositions&) = delete;

 private:
  IRGraph& ir_;
};

// Whether `p` is one of the nodes the graph owns: an element of its node list or of
// `removed_nodes`. Inside a LoosePositions scope a miss of the name index is answered from a
// set of those nodes, outside it by a scan: the same answer either way.
bool graph_owns(const IRGraph& ir, const onnx::NodeProto* p);

// Writes the pending moves, if any, into the positions of `ir.nodes`.
void settle_positions(IRGraph& ir);

// The first position of the model's value infos (of its graph inputs, outputs or
// initializers) that bears `name`, -1 for none. Inside a LoosePositions scope from an index
// that checks itself against the list at each use, outside it by a scan: the same answer
// either way.
int first_value_info(const IRGraph& ir, const std::string& name);
int first_graph_input(const IRGraph& ir, const std::string& name);
int first_graph_output(const IRGraph& ir, const std::string& name);
int first_initializer(const IRGraph& ir, const std::string& name);
// Whether any of the model's inputs, outputs, value infos or initializers bears `name`.
bool tensor_listed(const IRGraph& ir, const std::string& name);
// Drops the index of the lists, and the set of the graph's nodes, for a writer inside a
// scope that replaces the whole model or renames an entry in place: the index sees appends
// and removals, not a name changed under an entry it read (rebuild, which rewrites the
// lists, drops them too).
void forget_tensor_lists(const IRGraph& ir);

}  // namespace vexo
