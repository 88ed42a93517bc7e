// Expands whose data input has a lower rank than their output: the NPU wants both equal.
#include "api/rules/dims/dims_rules.h"

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[3, 1] -> Expand(shape) -> Y[2, 3, 4]
// After:   X[3, 1] -> Reshape([1, 3, 1]) -> Expand(shape) -> Y[2, 3, 4]
// Leading ones are what broadcasting assumes, so the Expand's result stays.
RuleResult _p_input_output_align_nd_expand(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* expand = nodes[0];
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, *expand)) return {};
  const std::optional<Shape> out_shape = known_shape(ir, expand->output(0));
  if (!out_shape) return {};
  const size_t expand_ndim = out_shape->size();
  // An unknown data shape cannot be told from a rank-0 one; leave it.
  const std::optional<IntShape> in_shape = known_ishape(ir, expand->input(0));
  if (!in_shape || in_shape->size() >= expand_ndim) return {};
  // Expand takes its shape as a 1-D list; onnxruntime refuses another form once the data's
  // rank is raised.
  const std::optional<IntShape> shape_shape = known_ishape(ir, expand->input(1));
  if (!shape_shape || shape_shape->size() != 1) return {};
  std::vector<int64_t> new_shape(expand_ndim - in_shape->size(), 1);
  new_shape.insert(new_shape.end(), in_shape->begin(), in_shape->end());

  Graph g(ir);
  const std::string reshaped = g.op("Reshape", {expand->input(0), new_shape}).name;
  expand->set_input(0, reshaped);
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
