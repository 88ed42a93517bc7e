// Fresh names for what a rewrite adds to a graph.
#pragma once

#include <string>
#include <vector>

namespace vexo {

class IRGraph;

// `name` + `suffix` when no tensor, constant, graph input or output or node of `ir` bears
// it and `avoid` does not hold it; otherwise the first free of that name followed by "_1",
// "_2", ... Nothing is reserved: two calls before the name is used give the same name.
std::string oper_name_join(const IRGraph& ir, const std::string& name, const std::string& suffix,
                           const std::vector<std::string>* avoid = nullptr);

}  // namespace vexo
