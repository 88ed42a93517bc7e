// Channel pruning: the channels of a float graph that can only carry zeros, or that no
// reader uses, are found by forward and backward sweeps over a zero-channel table and then
// deleted from weights, biases, per-channel constants, split sizes and group counts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ordered_map.h"

namespace vexo {
class IRGraph;
}

namespace vexo::channel_trim {

// A channel list (indices on axis 1) or none (nullopt): the tensor keeps all its channels.
using Chs = std::optional<std::vector<int64_t>>;
// Insertion-ordered: the fixpoints and the traces follow the order in which names entered.
using ZeroChs = ordered_map<std::string, Chs>;

// The two trace settings live on the Python module; the core asks for their current
// values at each use. Unset hooks read as the defaults (nothing traced).
struct TraceSettings {
  std::function<std::vector<std::string>()> show_oper_chs;
  std::function<bool()> chs_change;
};
void set_trace_settings(TraceSettings settings);

// The entry: prunes `ir` in place; true when the deletion rewrote the graph.
bool channel_trim(IRGraph& ir);

// ---- the pieces, for tests and for the optimiser ----
Chs _list_same(const Chs& l1, const Chs& l2);
std::vector<int64_t> _list_merge(const Chs& l1, const Chs& l2);
// Whether l1 ranks strictly above l2; lists of which neither holds the other are an error
// naming `name`, the tensor whose entries were compared.
bool _list_large(const Chs& l1, const Chs& l2, const std::string& name = "");
bool _set_zero_chs(ZeroChs& zero_chs, const std::string& name, const Chs& chs_new);
std::pair<Chs, Chs> _list_same_group(const Chs& i_chs, const Chs& o_chs, int64_t group,
                                     const std::vector<int64_t>& w_shape, bool is_conv = true);
// Shapes as lists of sizes; a symbolic dimension is given as -1 and never counts as 1.
int _which_broadcast(const std::vector<int64_t>& shape_1, const std::vector<int64_t>& shape_2);

ZeroChs _create_zero_chs(IRGraph& ir);
bool _forwards(IRGraph& ir, ZeroChs& zero_chs, const std::string& mode = "narrow", bool group_narrow_enable = false);
bool _backwards(IRGraph& ir, ZeroChs& zero_chs, const std::string& mode = "narrow", bool group_narrow_enable = false);
void _group_conv(IRGraph& ir, ZeroChs& zero_chs);
bool _pruning(IRGraph& ir, ZeroChs& zero_chs);

}  // namespace vexo::channel_trim
