// Tensor names of 128 characters or more are replaced by shorter names unique in the graph,
// everywhere the name is used: the model, the quantisation table and the graph's tables
// keyed by tensor name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

// Base (the first limit - 5 characters) -> long names on it in first-met order, with empty
// placeholders; a name's position is the number of its short name.
using NameMap = ordered_map<std::string, std::vector<std::string>>;

// The quantisation table as the renaming needs it: whether it holds a name, and moving an
// entry to a new name (setting the record's own name).
struct QuantRenamer {
  std::function<bool(const std::string&)> has;
  std::function<void(const std::string& from, const std::string& to)> move;
};
QuantRenamer quant_renamer(QuantTab& tab);

std::string _limit_name(IRGraph& ir, const std::string& name, NameMap& map_name, int64_t limit_len,
                        const QuantRenamer& quant_tab);
void _limit_model_names(IRGraph& ir, const QuantRenamer& quant_tab);
void _limit_model_names(IRGraph& ir, QuantTab& quant_tab);

}  // namespace vexo
