// Transpose permutations kept in step across dynamic shape sets: a Transpose over size-1
// axes can be written several ways, and a rule run per shape set may pick different ones,
// which would make the sets' rewrites differ for no real reason.
#pragma once

#include <optional>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/vexo_utils/perm.h"

namespace vexo {

// One Transpose of the set-0 rewrite and the permutations still valid for every set so far.
struct TpInfo {
  size_t j = 0;                     // position in the set-0 node list
  onnx::NodeProto* n = nullptr;     // the set-0 node itself
  std::optional<Shape> i_shape;     // its first input's shape under set 0
  std::vector<Perm> perms;          // own permutation first when there are several
};

// Process-wide, as the fusion pass works one rule application at a time; absent until the
// first recording call.
std::optional<std::vector<TpInfo>>& tp_infs();

// idx 0 records the Transposes of `nodes`; any other idx narrows the records by this set's
// equivalents and writes the first common permutation into both nodes. Shapes are read
// under the set in force.
void _make_perm_consistent_for_tp(IRGraph& ir, int64_t idx, const std::vector<onnx::NodeProto*>& nodes);

}  // namespace vexo
