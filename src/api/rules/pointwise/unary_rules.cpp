// Reciprocal, Neg and Sum, and Sub or Div by a constant, as the two-input Add, Mul and Div
// that later rules and the compiler handle.
#include <cmath>
#include <string>

#include "api/rules/pointwise/pointwise_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_pointwise {

using namespace vexo::rules;

namespace {

RuleResult replaced_by(NodeProto* old_node, Graph& g) {
  RuleResult res;
  res.nodes_rm = {old_node};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace

// Before:  X -> Reciprocal -> Y
// After:   X -> Div(1.0, X) -> Y                     1.0 a scalar of X's type, first
RuleResult _p_convert_reciprocal_to_div(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* rcp = nodes[0];
  need_inputs(*rcp, 1);
  Graph g(ir);
  g.op("Div", {const_like(ir, rcp->input(0), {}, {1.0}), rcp->input(0)}, OpOutputs::of(rcp->output(0)),
       std::nullopt, rcp->name());
  return replaced_by(rcp, g);
}

// Before:  X -> Neg -> Y
// After:   X -> Mul(X, -1) -> Y                      -1 a scalar of X's type (float64 unknown)
RuleResult _p_convert_neg_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* neg = nodes[0];
  need_inputs(*neg, 1);
  const DType dt = ir.get_dtype(neg->input(0)).value_or(DType::DOUBLE);
  // Neg takes 8- and 16-bit integers at every opset, Mul only from opset 14.
  if (ir.opset < 14 && (dt == DType::INT8 || dt == DType::INT16)) return {};
  Graph g(ir);
  g.op("Mul", {neg->input(0), utils_num::from_doubles({-1.0}, {}, dt)}, OpOutputs::of(neg->output(0)), std::nullopt,
       neg->name());
  return replaced_by(neg, g);
}

// Before:  a, b, c, ... -> Sum -> Y
// After:   ((a + b) + c) + ... -> Y                  nodes <sum>_2add1, <sum>_2add2, ...
RuleResult _p_convert_sum_to_add(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* sum = nodes[0];
  if (sum->input_size() < 2) return {};

  Graph g(ir);
  std::string acc = sum->input(0);
  for (int i = 1; i < sum->input_size(); ++i)
    acc = g.op("Add", {acc, sum->input(i)}, {}, std::nullopt, sum->name() + "_2add" + std::to_string(i)).name;
  g.nodes.back()->set_output(0, sum->output(0));
  return replaced_by(sum, g);
}

// Before:  X -> Sub(X, c) -> Y
// After:   X -> Add(X, -c) -> Y                      integers wrap, as in the Sub
RuleResult _p_convert_sub_to_add(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* sub = nodes[0];
  need_inputs(*sub, 2);
  if (ir.consts.count(sub->input(0)) || !ir.consts.count(sub->input(1))) return {};
  const std::optional<Tensor> b = ir.get_const(sub->input(1));
  if (!b || b->dtype() == DType::BOOL || !utils_num::is_real(b->dtype())) return {};

  Tensor neg;
  if (utils_num::is_integer(b->dtype())) {
    std::vector<int64_t> v = utils_num::to_int64s(*b);
    // Through uint64 so that the lowest value wraps instead of overflowing.
    for (int64_t& x : v) x = utils_num::wrap_to(b->dtype(), static_cast<int64_t>(0ULL - static_cast<uint64_t>(x)));
    neg = utils_num::from_int64s(v, b->dtype(), b->shape(), b->dtype());
  } else {
    std::vector<double> v = utils_num::to_doubles(*b);
    for (double& x : v) x = -x;
    neg = utils_num::from_doubles(v, b->shape(), b->dtype());
  }
  Graph g(ir);
  g.op("Add", {sub->input(0), neg}, OpOutputs::of(sub->output(0)), std::nullopt, sub->name() + "_2add");
  return replaced_by(sub, g);
}

// Before:  X -> Div(X, c) -> Y                       c of a float type
// After:   X -> Mul(X, 1/c) -> Y                     1/c rounded to c's type; 1/±0 is ±inf
RuleResult _p_convert_div_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* div = nodes[0];
  need_inputs(*div, 2);
  if (ir.consts.count(div->input(0)) || !ir.consts.count(div->input(1))) return {};
  const std::optional<Tensor> b = ir.get_const(div->input(1));
  if (!b || !utils_num::is_real(b->dtype()) || utils_num::is_integer(b->dtype())) return {};

  // A finite divisor whose reciprocal overflows its type (a float32 subnormal, a float16
  // value below about 1.5e-5) would turn finite quotients into infinities.
  std::vector<double> v = utils_num::to_doubles(*b);
  for (double& x : v) {
    const bool finite = std::isfinite(x) && x != 0.0;
    x = utils_num::round_to(b->dtype(), 1.0 / x);
    if (finite && !std::isfinite(x)) return {};
  }
  Graph g(ir);
  g.op("Mul", {div->input(0), utils_num::from_doubles(v, b->shape(), b->dtype())}, OpOutputs::of(div->output(0)),
       std::nullopt, div->name() + "_2mul");
  return replaced_by(div, g);
}

}  // namespace vexo::rules_pointwise
