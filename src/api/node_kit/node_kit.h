// Node helpers every rule module and pass leans on: naming new nodes and tensors, fixed
// operator lists, chain finding by operator type, the search for the node that really
// receives a tensor, the opset-aware Reduce axes and Split sizes, and the clean-up passes
// run on a quantised graph before its table is written into the compiler's model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "common/quant_tab.h"

namespace vexo {

// A size limit in bytes (1 GiB) that the model metadata and dynamic-shape export read.
inline constexpr int64_t max_onnx_weight = 0x40000000;

// ---- names and operator lists ----

// `name` + `post`, with "+" appended until no node or tensor of the graph (name_borne, which
// looks into branch and body graphs too) bears it and no earlier request of the rewrite under
// way was given it.
std::string node_name_join(const IRGraph& ir, const std::string& name, const std::string& post);

// The standard ONNX operator types, 192 names; `opset` has no effect.
std::vector<std::string> onnx_op_list(int64_t opset = 19);
// The operator types the native compiler does not lower.
std::vector<std::string> vexoc_no_lower_ops_list();

// ---- chains by operator type ----

// One position of an operator-type pattern: a single type, or any of a list of types. The
// two differ even for one name: a chain search starts only at a single type.
struct OpPattern {
  std::vector<std::string> names;
  bool is_list = false;

  static OpPattern op(std::string name) { return {{std::move(name)}, false}; }
  static OpPattern any_of(std::vector<std::string> names) { return {std::move(names), true}; }
  bool matches(const std::string& op_type) const;
};
using OpPatterns = std::vector<OpPattern>;

// Whether the nodes match the pattern position by position; nodes past the pattern's end
// are not looked at.
bool match_sub_graph(std::span<const onnx::NodeProto* const> nodes, const OpPatterns& pattern);
// `node` and up to n - 1 nodes after it, breadth first over consumers, each node once.
std::vector<onnx::NodeProto*> get_continuous_nodes(const IRGraph& ir, onnx::NodeProto* node, int64_t n);
// The chain of the first node of `nodes` whose type is the (single) first entry and whose
// following nodes match the pattern; nullopt when none does.
std::optional<std::vector<onnx::NodeProto*>> get_subgraph_nodes(const IRGraph& ir,
                                                                std::span<onnx::NodeProto* const> nodes,
                                                                const OpPatterns& op_types);

// The first node of a wanted type reached from `node` along single consumers of first
// outputs, stepping over the skip set of `skip_mode` ("no_change", "swap", or anything
// else / nullopt: exactly `skip_ops`), with the names of the nodes stepped to; (null, {})
// when the walk ends without one.
std::pair<onnx::NodeProto*, std::vector<std::string>> get_connected_node(
    IRGraph& ir, const onnx::NodeProto& node, const std::vector<std::string>& op_types,
    const std::optional<std::string>& skip_mode = "no_change", const std::vector<std::string>& exclude_ops = {},
    const std::vector<std::string>& skip_ops = {}, bool allow_output = true);

// ---- constants a node is about to rewrite ----

// Whether a node other than `self` (or one named `self_name`) reads `name`, in the main
// graph or in a branch or body graph, which may read constants of the outer graph.
bool read_elsewhere(const onnx::GraphProto& g, const std::string& name, const onnx::NodeProto* self,
                    const std::string& self_name);
// The same over the graph's node list, through the fusion pass's index of readers while one runs.
bool read_elsewhere(const IRGraph& ir, const std::string& name, const onnx::NodeProto* self,
                    const std::string& self_name);

// The name under which `node` may give its constant input `idx` new values: that input
// itself, unless another node (in any subgraph too) or another input slot of `node` also
// reads it, or it is no constant but
// a computed tensor; then `node` is given a fresh input, named after it with `suffix` (made
// unique by node_name_join), for a constant of its own. A node of the same name as `node`
// counts as `node` itself, being the one a new node replaces. Writes nothing but the input
// name; the caller writes the values.
std::string own_const_input(IRGraph& ir, onnx::NodeProto& node, size_t idx, const std::string& suffix);

// ---- Reduce axes and Split sizes, by opset ----
// A constant these write is a 1-D int64 tensor named after the node with "_axes" / "_split",
// given to the node by own_const_input.

std::vector<int64_t> get_reduce_axes(const IRGraph& ir, const onnx::NodeProto& node);
void set_reduce_axes(IRGraph& ir, onnx::NodeProto& node, const std::vector<int64_t>& axes);
// Not inserted; in the input form the axes constant is added to the graph at once.
onnx::NodeProto make_node_reduce(IRGraph& ir, const std::string& op_type, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs,
                                 const std::optional<std::vector<int64_t>>& axes, std::optional<int64_t> keepdims,
                                 const std::string& name);

// Refuses (a TypeError naming the node and the attribute) the attribute `name` of `node`,
// stored as another kind than `want` ("int", "ints" ...), as `v`.
[[noreturn]] void wrong_attr_kind(const onnx::NodeProto& node, const std::string& name, const char* want,
                                  const AttrValue& v);

// With `ret_equal`, a Split without explicit sizes gives the equal sizes of its outputs.
std::vector<int64_t> get_split_split(const IRGraph& ir, const onnx::NodeProto& node, bool ret_equal = false);
// The sizes of a Split's outputs: its own, or the equal parts along its axis, which is 0
// where the node states none (as the operator's schema has it).
std::vector<int64_t> split_sizes(const IRGraph& ir, const onnx::NodeProto& node);
void set_split_split(IRGraph& ir, onnx::NodeProto& node, const std::vector<int64_t>& split);
onnx::NodeProto make_node_split(IRGraph& ir, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs, std::optional<int64_t> axis,
                                const std::optional<std::vector<int64_t>>& splits, const std::string& name);

// ---- operators whose axis meant another thing below an opset ----

// Whether a node of `node`'s type, at the graph's opset, given an input of `shape` and
// `axis`, works along that axis alone: the question a rule asks before it moves the axis.
// Below opset 13 a Softmax, LogSoftmax or Hardmax works on the block of every axis from
// `axis` on, flattened, which is that axis alone only where the axes after it have extent 1.
bool works_along(const IRGraph& ir, const onnx::NodeProto& node, const std::vector<int64_t>& shape, int64_t axis);

// ---- clean-up passes: edit the graph and the table in place ----

// The outer names that the nested graphs of the list's nodes read (Loop and Scan bodies, and
// If branches, at any depth): the reader lists name a Loop or Scan as the reader, whose inputs
// a rename reaches but not its body's reads, which must follow a name a boundary edit gives up.
class NestedReads {
 public:
  explicit NestedReads(IRGraph& ir) {
    for (onnx::NodeProto& n : *ir.model.mutable_graph()->mutable_node())
      for (const auto& a : n.attribute())
        if (a.type() == onnx::AttributeProto::GRAPH || a.type() == onnx::AttributeProto::GRAPHS) {
          for (const std::string& name : norm::outer_reads(n)) holders_[name].push_back(&n);
          break;
        }
  }
  // Whether every nested read of `from` can become one of `to`.
  bool can_follow(const std::string& from, const std::string& to) const {
    auto it = holders_.find(from);
    return it == holders_.end() || std::all_of(it->second.begin(), it->second.end(), [&](const onnx::NodeProto* n) {
             return norm::body_can_read(*n, from, to);
           });
  }
  // The nested reads of `from` become reads of `to`.
  void follow(const std::string& from, const std::string& to) {
    auto it = holders_.find(from);
    if (it == holders_.end()) return;
    std::vector<onnx::NodeProto*> holders = std::move(it->second);
    holders_.erase(it);
    auto& at_to = holders_[to];
    for (onnx::NodeProto* n : holders) {
      norm::rename_body_reads(*n, from, to);
      if (std::find(at_to.begin(), at_to.end(), n) == at_to.end()) at_to.push_back(n);
    }
  }

 private:
  std::unordered_map<std::string, std::vector<onnx::NodeProto*>> holders_;
};

void _remove_dataconvert(IRGraph& ir, QuantTab& quant_tab);
void _remove_reshape(IRGraph& ir, QuantTab& quant_tab);
void _remove_invalid_node(IRGraph& ir, QuantTab& quant_tab);
void _clip_to_relu(IRGraph& ir, QuantTab& quant_tab);

}  // namespace vexo
