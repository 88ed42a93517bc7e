// Helpers of the fusion pass and the steps around it: quantisation-table upkeep, the test
// whether a match touches integer tensors, the snapshot of a match for failure reports and
// the refusal of operators that would make the graph dynamic.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/fuse_log.h"
#include "common/onnx_proto.h"
#include "common/quant_tab.h"

namespace vexo {

// Keys whose tensor the graph no longer holds, in the order given. Each entry is a key and
// whether its record is marked as an intermediate (such records are kept regardless).
std::vector<std::string> stale_quant_keys(const IRGraph& ir,
                                          const std::vector<std::pair<std::string, bool>>& entries);
// Drops the entries of tensors the graph no longer holds (intermediate records stay).
void _clean_quant_tab(const IRGraph& ir, QuantTab& quant_tab);

bool _is_quant_annotation(const std::string& name);

// The table seen through two questions: is the name a key, and what is its record's dtype
// (asked only for keys; may throw when the record has none).
struct QuantLookup {
  std::function<bool(const std::string&)> has;
  std::function<std::string(const std::string&)> dtype;
};
// True when an input or output of any matched node is held as int8 or int16.
bool _matched_is_quant(const QuantLookup& tab, const std::vector<const onnx::NodeProto*>& matched_nodes);
bool _matched_is_quant(const QuantTab* quant_tab, const std::vector<const onnx::NodeProto*>& matched_nodes);
// The same for the pass's own chain, read as it stands.
bool _matched_is_quant(const QuantTab& quant_tab, IRGraph::NodeSpan matched_nodes);

// The match as it stood before its rule ran: rule key, the nodes in match order and the
// shape of every tensor the nodes touch, in first-met order of their names. Most entries are
// never read, so they hold the nodes' wire form and the shapes' dims one after another, in
// room kept from entry to entry; the nodes and the names are made again when it is read.
struct SubgraphLog {
  std::string rule;
  // The nodes' wire forms back to back; node i ends at `node_ends[i]`.
  std::string node_bytes;
  std::vector<size_t> node_ends;
  // Nodes past the wire form's 2 GiB limit, copied whole (their wire form is empty).
  std::vector<std::pair<size_t, onnx::NodeProto>> whole;
  // The shapes' whole-number dims back to back: shape i ends at `shape_ends[i]`, is unknown
  // where that is kNoShape, and is kept whole in `text_shapes` (few are) where it is kTextShape.
  std::vector<int64_t> dims;
  size_t n_dims = 0;  // those of `dims` in use: its length is kept from try to try
  std::vector<int64_t> shape_ends;
  std::vector<std::pair<size_t, Shape>> text_shapes;
  static constexpr int64_t kNoShape = -1, kTextShape = -2;

  std::vector<onnx::NodeProto> nodes() const;
  std::optional<Shape> shape(size_t i) const;
  // The names the shapes stand for, in their order: each input and output name of the
  // nodes, once, where it is first met.
  static std::vector<std::string> tensor_names(const std::vector<onnx::NodeProto>& nodes);
  // The form the failure record keeps (shapes as text, None where unknown).
  FuseLogCache to_cache() const;
};
SubgraphLog prepare_subgraph_log(const IRGraph& ir, const std::vector<const onnx::NodeProto*>& matched_nodes,
                                 const std::string& ruler_name);
// The same, written into `log` over what it held (the pass takes one per try and keeps it).
void fill_subgraph_log(SubgraphLog& log, const IRGraph& ir, const std::vector<const onnx::NodeProto*>& matched_nodes,
                       const std::string& ruler_name);
// Where the last fill found each of its tensors in the graph's operand table, by the tensor's
// place in the match: the next try at the same node meets mostly the same names in the same
// places. A place is taken only when the entry there has the name, so a table that changed
// meanwhile costs a look-up, never a wrong shape.
struct OperandPlaces {
  std::vector<size_t> at;
};
void fill_subgraph_log(SubgraphLog& log, const IRGraph& ir, IRGraph::NodeSpan matched_nodes,
                       const std::string& ruler_name, OperandPlaces* places = nullptr);

// Throws (through the logger) when the node's parameter inputs are not constants or the
// operator is dynamic by nature. `follows_data`: the caller has fixed every shape (the
// folding), so such an input follows the model's data, and the message says what to do.
void _dynamic_check(const IRGraph& ir, const onnx::NodeProto& node, bool follows_data = false);

// Names of the non-constant tensors (graph inputs, value infos, graph outputs, in that
// order) that have neither dimensions nor an element type; a name listed twice is examined
// twice.
std::vector<std::string> shape_missing(const IRGraph& ir);

}  // namespace vexo
