// A Tile that only repeats axes of extent 1 is a broadcast, which Expand runs faster.
#include "api/rules/dims/dims_rules.h"

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[1, 3, 1, 1] -> Tile(repeats [2, 1, 4, 5]) -> Y
// After:   X[1, 3, 1, 1] -> Expand([2, 3, 4, 5]) -> Y      (same node name, same output)
RuleResult _p_convert_tile_to_expand(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* tile = nodes[0];
  if (ir.opset < 8) return {};  // Expand came with opset 8
  const std::optional<IntShape> input_shape = known_ishape(ir, tile->input(0));
  const std::optional<Tensor> repeats_c = ir.get_const(tile->input(1));
  if (!repeats_c || !input_shape) return {};
  const std::vector<int64_t> repeats = const_ints(*repeats_c);
  if (input_shape->size() != repeats.size()) return {};
  std::vector<int64_t> expand_shape;
  for (size_t i = 0; i < repeats.size(); ++i) {
    if (repeats[i] == 1) {
      expand_shape.push_back((*input_shape)[i]);
    } else {
      // Repeating data along an axis is no broadcast.
      if ((*input_shape)[i] != 1) return {};
      expand_shape.push_back(repeats[i]);
    }
  }

  Graph g(ir);
  g.op("Expand", {tile->input(0), expand_shape}, OpOutputs::of(tile->output(0)), std::nullopt, tile->name());
  RuleResult res;
  res.nodes_rm = {tile};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
