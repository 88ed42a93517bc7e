// The names of a model as its user loaded it, kept beside the graph that the build rewrites:
// a report about the built graph can then speak of the user's tensors and nodes instead of
// the names the rewrite rules made ("Reshape__rg7").
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexo {

class IRGraph;

struct SourceNode {
  std::string op_type;
  std::vector<std::string> outputs;
};

struct SourceNames {
  std::unordered_set<std::string> tensors;
  std::unordered_map<std::string, SourceNode> nodes;
};

// The tensor and node names of the graph's top level.
SourceNames source_names(const IRGraph& ir);

// How `tensor` of the graph `now` (built from the loaded one) reads in the user's terms: the
// quoted name of the loaded model's tensor it stands for ("'x_sq'"), or the loaded model's
// node that computes it ("the output of 'mean' (ReduceMean)"); nullopt when neither is known.
std::optional<std::string> source_term(const SourceNames& names, const IRGraph& now, const std::string& tensor);

}  // namespace vexo
