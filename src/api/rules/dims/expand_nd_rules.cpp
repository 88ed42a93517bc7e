// An Expand of five or more dimensions as a 4-D Expand: trailing dimensions kept (at most
// three), leading ones merged where input and output broadcast alike.
#include <algorithm>

#include "api/rules/dims/dims_rules.h"
#include "api/vexo_utils/broadcast.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  x[1, 1, 3, 4, 5] -> Expand(shape [6, 7, 3, 4, 5]) -> y
// After:   x -> Reshape[1, 3, 4, 5] -> Expand(shape [42, 3, 4, 5]) -> Reshape[6, 7, 3, 4, 5] -> y
RuleResult _p_squeeze_nd_expand(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& expand_node = *nodes[0];
  if (expand_node.input_size() != 2) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, expand_node.input(0)),
                                out_shape = known_ishape(ir, expand_node.output(0));
  if (!in_shape || !out_shape) return {};
  if (in_shape->size() <= 4) return {};
  // A Reshape reads a 0 in its target as "keep this size": an empty output keeps its form.
  if (std::find(out_shape->begin(), out_shape->end(), 0) != out_shape->end()) return {};
  if (ir.consts.count(expand_node.input(0))) return {};
  // Unequal ranks are left to the rank-aligning rule; a computed shape cannot be rewritten.
  if (in_shape->size() != out_shape->size()) return {};
  if (!ir.consts.count(expand_node.input(1))) return {};

  std::optional<size_t> dims_merge;
  Dims merge_nd_in, merge_nd_out;
  for (size_t dims_keep : {3, 2, 1, 0}) {
    const auto m = static_cast<int64_t>(in_shape->size() - dims_keep);
    std::tie(merge_nd_in, merge_nd_out) = squeeze_broadcast_dims(Dims(in_shape->begin(), in_shape->begin() + m),
                                                                Dims(out_shape->begin(), out_shape->begin() + m));
    if (merge_nd_in.size() == 4 - dims_keep) {
      dims_merge = static_cast<size_t>(m);
      break;
    }
  }
  if (!dims_merge) return {};
  IntShape new_shape_in = merge_nd_in, new_shape_out = merge_nd_out;
  new_shape_in.insert(new_shape_in.end(), in_shape->begin() + static_cast<int64_t>(*dims_merge), in_shape->end());
  new_shape_out.insert(new_shape_out.end(), out_shape->begin() + static_cast<int64_t>(*dims_merge), out_shape->end());

  Graph g(ir);
  ir.set_input(expand_node, 0, g.op("Reshape", {expand_node.input(0), new_shape_in}).name);
  const std::string own = rewrite_const_input(ir, expand_node, 1, "_4d", quant_tab);
  ir.set_const(own, Tensor(Tensor::Shape{static_cast<int64_t>(new_shape_out.size())}, new_shape_out));
  ir.set_output(expand_node, 0, g.op("Reshape", {Absent{}, *out_shape}, OpOutputs::of(expand_node.output(0))).name);

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
