// Swish, softplus and mish written out in primitive operators, as one node each.
#include <set>
#include <string>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_active {

using rules::added_axes;
using rules::chain_is_closed;
using rules::lift_rank;

namespace {

std::set<std::string> input_set(const NodeProto& n) { return {n.input().begin(), n.input().end()}; }

void set_float_attr(NodeProto& n, const std::string& name, float v) {
  onnx::AttributeProto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(v);
}

}  // namespace

// Before:  X -> Sigmoid -> S;  Mul(X, S) -> Y        (either order of the Mul's inputs)
// After:   X -> exSelfGate -> Y                       named <sigmoid>_2swish
RuleResult _p_replace_exselfgate(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* sigmoid = nodes[0];
  NodeProto* mul = nodes[1];
  if (mul->input_size() != 2 || ir.consts.count(mul->input(0)) || ir.consts.count(mul->input(1))) return {};
  if (input_set(*mul) != std::set<std::string>{sigmoid->input(0), sigmoid->output(0)}) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  return one_node({sigmoid, mul}, "exSelfGate", sigmoid->input(0), outs(*mul),
                  node_name_join(ir, sigmoid->name(), "_2swish"));
}

// Before:  X -> Mul(X, c) -> Sigmoid -> S;  Mul(X, S) -> Y      (Add(X, c) alike)
// After:   X -> exSelfGate(beta = c) -> Y                        Add: gamma = c
//          (an Unsqueeze after it where higher-rank constants broadcast X up)
RuleResult _p_replace_exselfgate2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* node0 = nodes[0];
  NodeProto* sigmoid = nodes[1];
  NodeProto* mul = nodes[2];
  if (mul->input_size() != 2 || ir.consts.count(mul->input(0)) || ir.consts.count(mul->input(1))) return {};
  if (node0->input_size() != 2) return {};
  if (input_set(*mul) != std::set<std::string>{node0->input(0), sigmoid->output(0)}) return {};
  if (node0->output(0) != sigmoid->input(0)) return {};
  const PointwiseConst pc = get_pointwise_const(ir, *node0);
  if (!pc.const_name) return {};
  const std::optional<Tensor> c = ir.get_const(*pc.const_name);
  if (!c || c->numel() != 1 || !utils_num::is_real(c->dtype())) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  // A higher-rank c broadcast X up; the gate keeps X's rank.
  const std::optional<size_t> lift = added_axes(ir, *pc.other_name, mul->output(0));
  if (!lift) return {};

  RuleResult res = one_node(nodes, "exSelfGate", *pc.other_name, outs(*mul),
                            node_name_join(ir, sigmoid->name(), "_2swish"));
  set_float_attr(*res.nodes_add[0], node0->op_type() == "Mul" ? "beta" : "gamma",
                 static_cast<float>(utils_num::to_doubles(*c)[0]));
  return lift_rank(ir, std::move(res), mul->output(0), *lift, quant_tab);
}

// Before:  X -> Exp -> Add(·, 1) -> Log -> Y      (1 in either position, any shape of ones)
// After:   X -> Softplus -> Y                     named <exp>_2softplus
//          (an Unsqueeze after it where higher-rank constants broadcast X up)
RuleResult _p_replace_exp_add_log_by_softplus(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* add = nodes[1];
  if (add->input_size() != 2) return {};
  const PointwiseConst pc = get_pointwise_const(ir, *add);
  if (!pc.const_name) return {};
  const std::optional<Tensor> c = ir.get_const(*pc.const_name);
  if (!c || c->numel() < 1 || !utils_num::is_real(c->dtype())) return {};
  for (double v : utils_num::to_doubles(*c))
    if (v != 1.0) return {};
  // Ones of higher rank broadcast X up (an Unsqueeze brings that back); ones of a larger
  // shape, which only an Expand would give, decline.
  const std::optional<size_t> lift = added_axes(ir, nodes[0]->input(0), nodes[2]->output(0));
  if (!lift) return {};
  // onnxruntime runs no float64 Softplus.
  if (ir.get_dtype(nodes[0]->input(0)) == DType::DOUBLE) return {};
  return lift_rank(ir,
                   one_node(nodes, "Softplus", nodes[0]->input(0), outs(*nodes[2]),
                            node_name_join(ir, nodes[0]->name(), "_2softplus")),
                   nodes[2]->output(0), *lift, quant_tab);
}

// Before:  X -> Softplus -> Tanh -> T;  Mul(X, T) -> Y
// After:   X -> exSoftGate -> Y                   named <softplus>_2exsoftgate
RuleResult _p_replace_softplus_tanh_mul_by_exsoftgate(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* softplus = nodes[0];
  rules::need_inputs(*softplus, 1);
  NodeProto* tanh = nodes[1];
  NodeProto* mul = nodes[2];
  if (input_set(*mul) != std::set<std::string>{softplus->input(0), tanh->output(0)}) return {};
  return one_node(nodes, "exSoftGate", softplus->input(0), outs(*mul),
                  node_name_join(ir, softplus->name(), "_2exsoftgate"));
}

}  // namespace vexo::rules_active
