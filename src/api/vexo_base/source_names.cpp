#include "api/vexo_base/source_names.h"

#include <algorithm>

#include "api/model_net/ir_graph.h"
#include "api/model_net/name_record.h"

namespace vexo {
namespace {

// Nodes that hand their first input's values on in another shape or order: the rules put
// them around a node to change its layout, and their output stands for what they read.
bool moves_values(const onnx::NodeProto& n) {
  static const std::unordered_set<std::string> kMoves = {"Reshape", "Transpose", "Squeeze", "Unsqueeze", "Flatten",
                                                         "Identity"};
  return (n.domain().empty() || n.domain() == "ai.onnx") && n.input_size() > 0 && kMoves.count(n.op_type());
}

// A node a rule builds takes the name of the node it stands for as its base ("mean__rg4").
std::string base_name(const std::string& name) { return name.substr(0, name.find(kFreshInfix)); }

std::string in_quotes(const std::string& name) { return "'" + name + "'"; }

}  // namespace

SourceNames source_names(const IRGraph& ir) {
  SourceNames names;
  const onnx::GraphProto& g = ir.model.graph();
  for (const auto& i : g.input()) names.tensors.insert(i.name());
  for (const auto& t : g.initializer()) names.tensors.insert(t.name());
  for (const auto& n : g.node()) {
    for (const std::string& o : n.output())
      if (!o.empty()) names.tensors.insert(o);
    if (!n.name().empty())
      names.nodes.emplace(n.name(), SourceNode{n.op_type(), {n.output().begin(), n.output().end()}});
  }
  return names;
}

std::optional<std::string> source_term(const SourceNames& names, const IRGraph& now, const std::string& tensor) {
  std::string cur = tensor;
  // Each step goes one node up; a bound keeps a cycle of a malformed graph from looping.
  for (size_t step = 0; step <= now.operands.size(); ++step) {
    if (names.tensors.count(cur)) return in_quotes(cur);
    auto op = now.operands.find(cur);
    if (op == now.operands.end() || !op->second.input) return std::nullopt;
    const onnx::NodeProto& producer = *op->second.input;
    // A node kept under its name and type computes what it computed: its output there.
    if (auto kept = names.nodes.find(producer.name());
        kept != names.nodes.end() && kept->second.op_type == producer.op_type()) {
      const auto at = std::find(producer.output().begin(), producer.output().end(), cur) - producer.output().begin();
      if (at < static_cast<std::ptrdiff_t>(kept->second.outputs.size()) && !kept->second.outputs[at].empty())
        return in_quotes(kept->second.outputs[at]);
    }
    if (moves_values(producer)) {
      cur = producer.input(0);
      continue;
    }
    for (const std::string& name : {producer.name(), base_name(producer.name())})
      if (auto node = names.nodes.find(name); node != names.nodes.end())
        return "the output of " + in_quotes(name) + " (" + node->second.op_type + ")";
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vexo
