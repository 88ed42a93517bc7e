// Fresh names for what a rewrite adds to a graph.
#pragma once

#include <string>
#include <vector>

namespace vexo {

class IRGraph;

// `name` + `suffix` when the graph bears no node or tensor of that name (name_borne) and
// `avoid` does not hold it; otherwise the first free of that name followed by "_1", "_2", ...
// Two calls with the same request before the name is used give the same name.
std::string oper_name_join(const IRGraph& ir, const std::string& name, const std::string& suffix,
                           const std::vector<std::string>* avoid = nullptr);

}  // namespace vexo
