// What the graph keeps about fresh names between rebuilds, so that a builder finds the
// lowest free "<base>__rg<K>" without trying every K from 0 again. Only ir_graph.cpp,
// graph_edit.cpp and the rule builder include this.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "api/model_net/ir_graph.h"

namespace vexo {

// No rule suffix contains it, so a rule's "<name>_sw" beside a fresh name cannot collide.
inline constexpr const char* kFreshInfix = "__rg";

// Per base, a K such that every "<base>__rg<k>" with k < K is a name the graph bears (the
// lowest one it does not bear when the record is made from the graph's indexes). It may
// only under-state: names leave the indexes by rebuild, which drops the record, and by node
// removal, which lowers the entry of the name removed. `n_names` is the size of the indexes
// when the record was last used; smaller indexes mean a removal the record did not see,
// and the record is made again.
struct NameRecord {
  std::unordered_map<std::string, int64_t> taken_below;
  size_t n_names = 0;
};

// The graph's record (made from its indexes when it has none), checked against their sizes.
// Records are kept beside the graphs, not in them, and looked up by address: every graph
// is built through rebuild, which drops the record, so a graph made where another was
// never inherits its record.
NameRecord& name_record(IRGraph& ir);
// Drops the graph's record: rebuild, on its way out.
void forget_names(const IRGraph& ir);
// After `name` left the graph's indexes: the record no longer counts it as borne.
void name_removed(IRGraph& ir, const std::string& name);

}  // namespace vexo
