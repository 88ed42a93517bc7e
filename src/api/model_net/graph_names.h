// The one place that decides whether a name is free in a graph, and makes free names for
// what rewrites and passes add. Every name the code makes goes through here (node_name_join,
// oper_name_join and the rule builder's fresh names are forms of it): a new node or tensor
// under a name the graph bears would stop a later insertion or, for a constant, silently
// replace the values another node reads.
#pragma once

#include <string>
#include <vector>

namespace vexo {

class IRGraph;

// Whether the graph bears `name` for a node or a tensor: nodes, operands, constants, graph
// inputs and outputs, value infos, initializers, the nodes and tensors of branch and body
// graphs, and what free_name has handed out for the rewrite under way.
bool name_borne(const IRGraph& ir, const std::string& name);

enum class NameSuffix {
  kPlus,    // "+" appended again until free
  kNumber,  // "_1", "_2", ... the first free
};

// `wanted` itself when it is free and `avoid` does not hold it (a name a Part fixes stays as
// it is), else with the suffix. Until the rewrite ends the result counts as borne for other
// requests, while asking again for the same `wanted` gives the same name as long as nothing
// has taken it: a rule may make a name twice, once to check and once to write.
std::string free_name(const IRGraph& ir, const std::string& wanted, NameSuffix suffix,
                      const std::vector<std::string>* avoid = nullptr);

// A rewrite begins: the names handed out for the last one are forgotten, so that a rewrite
// run again on the same graph (once per shape set) makes the same names.
void begin_rewrite_names(const IRGraph& ir);

}  // namespace vexo
