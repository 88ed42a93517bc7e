// An Expand of one axis that the next Reshape merges into a neighbour: a Gather along that
// neighbour gives the merged length at once, and the NPU runs it without a broadcast.
#include "api/rules/dims/dims_rules.h"

#include <algorithm>

#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[3, 1] -> Expand([3, 2]) -> E -> Reshape([6]) -> Y
// After:   X[3, 1] -> Gather(axis 0, [0, 0, 1, 1, 2, 2]) -> E[6, 1] -> Reshape([6]) -> Y
// When the broadcast axis is the outer one (X[1, 3] -> [2, 3] -> [6]) the Reshape reads the
// positions in a row E times over: Gather(axis 1, [0, 1, 2, 0, 1, 2]).
RuleResult _p_convert_expand_to_gather_before_rs(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* expand = nodes[0];
  NodeProto* rs = nodes[1];
  const std::optional<IntShape> expand_in_shape = known_ishape(ir, expand->input(0));
  const std::optional<IntShape> rs_in_shape = known_ishape(ir, rs->input(0));
  const std::optional<IntShape> rs_out_shape = known_ishape(ir, rs->output(0));
  if (!expand_in_shape || !rs_in_shape || !rs_out_shape) return {};
  // Positions pair up only at equal ranks, and the data input's axes are the Gather's.
  if (expand_in_shape->size() != rs_in_shape->size()) return {};
  // The Expand's tensor changes shape: only the Reshape may read it.
  const std::string& expand_out = expand->output(0);
  if (is_model_output(ir, expand_out) || ir.next_nodes(expand_out).size() != 1) return {};
  // A 0 in the target shape copies an input dimension, which changes here.
  const std::optional<Tensor> target = rs->input_size() > 1 ? ir.get_const(rs->input(1)) : std::nullopt;
  if (!target) return {};
  const std::vector<int64_t> target_shape = const_ints(*target);
  if (std::find(target_shape.begin(), target_shape.end(), 0) != target_shape.end()) return {};

  std::vector<size_t> expand_axes;
  for (size_t k = 0; k < rs_in_shape->size(); ++k)
    if ((*expand_in_shape)[k] < (*rs_in_shape)[k]) expand_axes.push_back(k);
  if (expand_axes.size() != 1) return {};
  const int64_t expand_axis = static_cast<int64_t>(expand_axes[0]);
  const int64_t E = (*rs_in_shape)[expand_axes[0]];

  const ReshapeParts parts = seperate_independent_part_for_reshape(*rs_in_shape, *rs_out_shape);
  const auto part = std::find_if(parts.begin(), parts.end(), [&](const ReshapePart& p) {
    return std::find(p.in_axes.begin(), p.in_axes.end(), expand_axis) != p.in_axes.end();
  });
  if (part == parts.end()) return {};
  std::vector<int64_t> in_part_non_1, out_part_non_1;
  for (int64_t a : part->in_axes)
    if ((*rs_in_shape)[static_cast<size_t>(a)] != 1) in_part_non_1.push_back(a);
  for (int64_t a : part->out_axes)
    if ((*rs_out_shape)[static_cast<size_t>(a)] != 1) out_part_non_1.push_back(a);
  if (in_part_non_1.size() != 2 || out_part_non_1.size() != 1) return {};
  const int64_t target_axis = in_part_non_1[0] != expand_axis ? in_part_non_1[0] : in_part_non_1[1];

  const int64_t T = (*rs_in_shape)[static_cast<size_t>(target_axis)];
  std::vector<int64_t> gather_index;
  gather_index.reserve(static_cast<size_t>(T * E));
  if (target_axis < expand_axis) {
    for (int64_t t = 0; t < T; ++t) gather_index.insert(gather_index.end(), static_cast<size_t>(E), t);
  } else {
    for (int64_t e = 0; e < E; ++e)
      for (int64_t t = 0; t < T; ++t) gather_index.push_back(t);
  }

  Graph g(ir);
  std::vector<std::optional<std::string>> outputs(expand->output().begin(), expand->output().end());
  g.op("Gather", {expand->input(0), gather_index}, OpOutputs::of(outputs), std::nullopt, std::nullopt,
       {{"axis", AttrValue(target_axis)}});
  IntShape gathered = *expand_in_shape;
  gathered[static_cast<size_t>(target_axis)] *= E;
  ir.set_shape(expand_out, to_shape(gathered));
  RuleResult res;
  res.nodes_rm = {expand};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
