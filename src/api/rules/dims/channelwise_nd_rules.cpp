// A BatchNormalization of six or more dimensions on the view (N, C, 1, rest): a channel-wise
// operator computes the same values whatever the layout behind the channel axis.
#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  x[2, 3, 4, 5, 6, 7] -> BatchNormalization -> y
// After:   x -> Reshape[2, 3, 1, 840] -> BatchNormalization -> Reshape[2, 3, 4, 5, 6, 7] -> y
RuleResult _p_squeeze_nd_channelwise_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() < 1) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, nod)) return {};
  if (per_element_bn(nod)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, nod.input(0)), out_shape = known_ishape(ir, nod.output(0));
  if (!in_shape || !out_shape) return {};
  if (in_shape->size() <= 5) return {};
  int64_t rest = 1;
  for (size_t k = 2; k < in_shape->size(); ++k) rest *= (*in_shape)[k];
  const IntShape new_input_shape = {(*in_shape)[0], (*in_shape)[1], 1, rest};

  return reshape_around(ir, nod, new_input_shape, *out_shape, quant_tab);
}

}  // namespace vexo::rules_dims
