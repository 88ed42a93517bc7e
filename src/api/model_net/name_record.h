// What the graph keeps about fresh names between rebuilds, so that a builder finds the
// lowest free "<base>__rg<K>" without trying every K from 0 again, and the names of its branch
// and body graphs. Only ir_graph.cpp, graph_edit.cpp and the rule builder include
// this (and the user-terms report, for the infix alone).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/ir_graph.h"

namespace vexo {

// No rule suffix contains it, so a rule's "<name>_sw" beside a fresh name cannot collide.
inline constexpr const char* kFreshInfix = "__rg";

// Per base, runs [start, end) of K such that "<base>__rg<K>" is a name the graph bears,
// merged and apart. The runs may only under-state: they are made from the graph's indexes,
// names leave the indexes by rebuild, which drops the record, and by node removal, which
// takes the name out of its run; a builder adds what it finds borne. `n_names` is the size
// of the indexes when the record was last used; smaller indexes mean a removal the record
// did not see, and the record is made again.
using BorneRuns = std::map<int64_t, int64_t>;
// `numbered`: per wanted name, the runs of K such that "<wanted>_<K>" is borne, learnt by
// free_name as it walks them and kept like `borne`, so that a name asked for again and
// again (a weight shared by many nodes) does not walk past every number handed before.
// `inner`: the names of branch and body graphs, gathered at first need.
struct NameRecord {
  std::unordered_map<std::string, BorneRuns> borne;
  std::unordered_map<std::string, BorneRuns> numbered;
  size_t n_names = 0;
  std::optional<std::unordered_set<std::string>> inner;
};

// The end of the run holding `k`, or `k` itself when no run holds it.
int64_t past_borne(const BorneRuns& runs, int64_t k);
// Records `k` as borne, merging runs.
void add_borne(BorneRuns& runs, int64_t k);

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
