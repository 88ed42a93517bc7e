// A 4-D Mul that broadcasts, with the broadcast spelt out as an Expand per smaller input.
#include "api/node_kit/node_kit.h"
#include "api/rules/dims/dims_rules.h"

#include <algorithm>

#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  x[1, 3, 1, 1], y[1, 3, 8, 8] -> Mul(mul_0) -> Z
// After:   x -> Expand(x_exp_for_mul_0_size = [1, 1, 8, 8]) -> x_exp_for_mul_0 ─┐
//          y ─────────────────────────────────────────────────────────────────┴ Mul -> Z
// With dynamic input shapes one Expand size cannot serve every shape set.
RuleResult _p_broadcast_mul_expand(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* mul = nodes[0];
  if (ir.opset < 8) return {};  // Expand came with opset 8
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    VEXOLog::w_once("The 'dynamic_input' function is enabled, disable broadcast_mul_expand!");
    return {};
  }
  if (mul->input_size() < 2) return {};
  const std::optional<IntShape> in_0_shape = known_ishape(ir, mul->input(0));
  const std::optional<IntShape> in_1_shape = known_ishape(ir, mul->input(1));
  if (!in_0_shape || !in_1_shape || in_0_shape->size() != 4 || in_1_shape->size() != 4) return {};
  if (*in_0_shape == *in_1_shape) return {};
  IntShape broadcast_shape(4);
  for (size_t i = 0; i < 4; ++i) broadcast_shape[i] = std::max((*in_0_shape)[i], (*in_1_shape)[i]);

  RuleResult res;
  for (int in_index = 0; in_index < 2; ++in_index) {
    const std::string _in_name = mul->input(in_index);
    const IntShape& _in_shape = in_index == 0 ? *in_0_shape : *in_1_shape;
    if (_in_shape == broadcast_shape) continue;
    std::vector<int64_t> expand_size(4, 1);
    for (size_t i = 0; i < 4; ++i)
      if (_in_shape[i] < broadcast_shape[i] && _in_shape[i] == 1) expand_size[i] = broadcast_shape[i];
    const std::string expand_name = oper_name_join(ir, _in_name, "_exp_for_" + mul->name());
    // A constant of that name may already serve other nodes: it keeps its value.
    const std::string expand_weight_name = new_const_name(ir, expand_name, "_size");
    ir.set_const(expand_weight_name, Tensor(Tensor::Shape{4}, expand_size));
    auto expand_op = std::make_unique<NodeProto>();
    expand_op->set_op_type("Expand");
    expand_op->set_name(expand_name);
    expand_op->add_input(_in_name);
    expand_op->add_input(expand_weight_name);
    expand_op->add_output(expand_name);
    mul->set_input(in_index, expand_name);
    res.nodes_add.push_back(std::move(expand_op));
  }
  return res;
}

}  // namespace vexo::rules_dims
