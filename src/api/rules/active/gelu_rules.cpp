// Hard swish and GELU written out in primitive operators, as one node each. Their constants
// are compared with the literals rounded to the constant's own element type, so a float64
// √2 does not pass for the float32 one an exporter writes.
#include <cmath>
#include <set>
#include <variant>
#include <string>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

constexpr double kSixth = 0.16666666666666666;

// The element of a one-element real constant, or nullopt.
std::optional<double> one_value(const IRGraph& ir, const std::string& name) {
  const std::optional<Tensor> t = ir.get_const(name);
  if (!t || t->numel() != 1 || !utils_num::is_real(t->dtype())) return std::nullopt;
  return utils_num::to_doubles(*t)[0];
}

// Whether constant `name` has one element equal to `literal` rounded to its element type.
bool const_is(const IRGraph& ir, const std::string& name, double literal) {
  const std::optional<double> v = one_value(ir, name);
  if (!v) return false;
  const DType dt = ir.get_const(name)->dtype();
  return *v == (utils_num::is_integer(dt) ? literal : utils_num::round_to(dt, literal));
}

// Within `tol` of `literal`, the difference taken in the constant's element type.
bool const_near(const IRGraph& ir, const std::string& name, double literal, double tol) {
  const std::optional<double> v = one_value(ir, name);
  if (!v) return false;
  const DType dt = ir.get_const(name)->dtype();
  if (utils_num::is_integer(dt)) return std::abs(*v - literal) < tol;
  return std::abs(utils_num::round_to(dt, *v - utils_num::round_to(dt, literal))) < tol;
}

bool reads(const NodeProto& n, const std::string& t) {
  for (const std::string& in : n.input())
    if (in == t) return true;
  return false;
}

std::optional<float> float_attr(const NodeProto& n, const std::string& name) {
  for (const onnx::AttributeProto& a : n.attribute())
    if (a.name() == name && a.type() == onnx::AttributeProto::FLOAT) return a.f();
  return std::nullopt;
}

// NumPy's isclose(v, want) with its default tolerances.
bool isclose(double v, double want) { return std::abs(v - want) <= 1e-8 + 1e-5 * std::abs(want); }

const char* hardswish_type(const IRGraph& ir) { return ir.opset < 14 ? "exHardSelfGate" : "HardSwish"; }

}  // namespace

// Before:  X -> HardSigmoid(alpha 1/6, beta 0.5) -> H;  Mul(X, H) -> Y
// After:   X -> HardSwish -> Y          exHardSelfGate below opset 14; named <hardsigmoid>_2hardswish
RuleResult _p_fuse_hardsigmoid_mul_to_hardswish(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* hs = nodes[0];
  NodeProto* mul = nodes[1];
  const std::optional<float> alpha = float_attr(*hs, "alpha");
  if (!alpha || !isclose(*alpha, kSixth)) return {};
  if (!isclose(float_attr(*hs, "beta").value_or(0.5f), 0.5)) return {};
  if (!reads(*mul, hs->output(0)) || !reads(*mul, hs->input(0))) return {};
  if (ir.next_nodes(*hs).size() != 1 || is_model_output(ir, hs->output(0))) return {};
  return one_node(nodes, hardswish_type(ir), hs->input(0), outs(*mul),
                  node_name_join(ir, hs->name(), "_2hardswish"));
}

// Before:  X -> Add(X, 3) -> Clip(·, 0, 6) -> C;  (X · C) · 1/6  or  X · (C · 1/6) -> Y
// After:   X -> HardSwish -> Y          exHardSelfGate below opset 14; named <add>_2hs
//          (an Unsqueeze after it where higher-rank constants broadcast X up)
RuleResult _p_replace_torch_hardswish(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* add = nodes[0];
  NodeProto* clip = nodes[1];
  NodeProto* mul0 = nodes[2];
  NodeProto* mul1 = nodes[3];
  if (add->input_size() != 2 || mul0->input_size() != 2 || mul1->input_size() != 2) return {};
  if (!ir.consts.count(add->input(1))) return {};
  if (clip->input_size() <= 2 || !ir.consts.count(clip->input(1)) || !ir.consts.count(clip->input(2))) return {};
  const PointwiseConst pc = get_pointwise_const(ir, *add);
  const std::string x = *pc.other_name;
  const std::optional<double> three = one_value(ir, *pc.const_name);
  if (!three || *three != 3.0) return {};
  const std::optional<double> lo = one_value(ir, clip->input(1)), hi = one_value(ir, clip->input(2));
  if (!lo || *lo != 0.0 || !hi || *hi != 6.0) return {};
  if (!reads(*mul1, mul0->output(0))) return {};
  // The run is consecutive nodes: the links the value depends on are tested here.
  if (clip->input(0) != add->output(0)) return {};

  NodeProto* scaled = nullptr;
  if (mul0->input(0) == x && mul0->input(1) == clip->output(0)) {
    scaled = mul1;
  } else if (mul1->input(0) == x && mul1->input(1) == mul0->output(0) && reads(*mul0, clip->output(0))) {
    scaled = mul0;
  } else {
    return {};
  }
  const PointwiseConst sc = get_pointwise_const(ir, *scaled);
  if (!sc.const_name) return {};
  const std::optional<double> c = one_value(ir, *sc.const_name);
  if (!c || !(std::abs(*c - kSixth) < 1e-8)) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  // Higher-rank constants broadcast X up; the single node keeps X's rank.
  const std::optional<size_t> lift = added_axes(ir, x, mul1->output(0));
  if (!lift) return {};
  // onnxruntime runs no float64 HardSwish.
  if (ir.opset >= 14 && ir.get_dtype(x) == DType::DOUBLE) return {};

  Graph g(ir);
  g.op(hardswish_type(ir), {x}, OpOutputs::of(mul1->output(0)), std::nullopt, add->name() + "_2hs");
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return lift_rank(ir, std::move(res), mul1->output(0), *lift, quant_tab);
}

// Before:  Div(X, √2) -> Erf -> Add(·, 1) -> Mul(X, ·) -> Mul(·, 0.5) -> Y
//          or  Mul(X, 0.5) = H;  Div(X, √2) -> Erf -> Add(·, 1) -> Mul(H, ·) -> Y
// After:   X -> exGelu -> Y                 named <the Mul by 0.5>_2gelu
//          (an Unsqueeze after it where higher-rank constants broadcast X up)
RuleResult _p_replace_torch_gelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const bool div_first = nodes[0]->op_type() == "Div";
  if (!div_first && nodes[0]->op_type() != "Mul") return {};
  NodeProto* div = nodes[div_first ? 0 : 1];
  NodeProto* erf = nodes[div_first ? 1 : 2];
  NodeProto* add = nodes[div_first ? 2 : 3];
  NodeProto* mul_0 = nodes[div_first ? 3 : 4];
  NodeProto* mul_1 = nodes[div_first ? 4 : 0];
  for (const NodeProto* n : {div, add, mul_0, mul_1})
    if (n->input_size() != 2) return {};
  if (div_first) {
    if (div->input(0) != mul_0->input(0) || add->output(0) != mul_0->input(1)) return {};
    if (mul_1->input(0) != mul_0->output(0)) return {};
  } else {
    if (mul_1->input(0) != div->input(0) || add->output(0) != mul_0->input(1)) return {};
    if (mul_0->input(0) != mul_1->output(0)) return {};
  }
  if (erf->input(0) != div->output(0) || add->input(0) != erf->output(0)) return {};
  if (!const_is(ir, div->input(1), 1.4142135381698608)) return {};
  if (!const_is(ir, add->input(1), 1.0)) return {};
  if (!const_is(ir, mul_1->input(1), 0.5)) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  // Higher-rank constants broadcast X up; the single node keeps X's rank.
  const std::optional<size_t> lift = added_axes(ir, div->input(0), nodes[4]->output(0));
  if (!lift) return {};
  return lift_rank(ir,
                   one_node(nodes, "exGelu", div->input(0), outs(*nodes[4]), node_name_join(ir, mul_1->name(), "_2gelu")),
                   nodes[4]->output(0), *lift, quant_tab);
}

// Before:  H = Mul(X, 0.5);  Pow(X, 3) -> Mul(·, 0.044715) -> Add(X, ·) -> Mul(·, √(2/π)) -> Tanh
//          -> Add(·, 1) -> Mul(H, ·) -> Y            constants in float32, on the second inputs
// After:   X -> exGelu -> Y                          named <last Mul>_2gelu
//          (an Unsqueeze after it where higher-rank constants broadcast X up)
RuleResult _p_replace_torch_gelu2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* mul_0 = nodes[0];
  NodeProto* pow = nodes[1];
  NodeProto* mul_1 = nodes[2];
  NodeProto* add_0 = nodes[3];
  NodeProto* mul_2 = nodes[4];
  NodeProto* tanh = nodes[5];
  NodeProto* add_1 = nodes[6];
  NodeProto* mul_3 = nodes[7];
  for (const NodeProto* n : {mul_0, pow, mul_1, add_0, mul_2, add_1, mul_3})
    if (n->input_size() != 2) return {};
  const std::string& x = mul_0->input(0);
  if (pow->input(0) != x || add_0->input(0) != x) return {};
  if (mul_1->output(0) != add_0->input(1)) return {};
  if (mul_0->output(0) != mul_3->input(0) || add_1->output(0) != mul_3->input(1)) return {};
  // A run of consecutive nodes: the remaining links are tested too.
  if (mul_1->input(0) != pow->output(0) || mul_2->input(0) != add_0->output(0) ||
      tanh->input(0) != mul_2->output(0) || add_1->input(0) != tanh->output(0))
    return {};
  if (!const_is(ir, mul_0->input(1), 0.5) || !const_is(ir, pow->input(1), 3.0) ||
      !const_is(ir, mul_1->input(1), 0.044714998453855515) || !const_is(ir, mul_2->input(1), 0.7978845834732056) ||
      !const_is(ir, add_1->input(1), 1.0))
    return {};
  if (!chain_is_closed(ir, nodes)) return {};
  const std::optional<size_t> lift = added_axes(ir, x, mul_3->output(0));
  if (!lift) return {};
  return lift_rank(ir, one_node(nodes, "exGelu", x, outs(*mul_3), node_name_join(ir, mul_3->name(), "_2gelu")),
                   mul_3->output(0), *lift, quant_tab);
}

// Before:  Mul(X, X) -> Mul(·, X) -> Mul(·, 0.044715) -> Add(X, ·) -> Mul(·, √(2/π)) -> Tanh
//          -> Add(·, 1) -> Mul(·, X) -> Mul(·, 0.5) -> Y      either input order, within 1e-6
// After:   X -> exGelu -> Y                                   named <first Mul>_2gelu
//          (an Unsqueeze after it where higher-rank constants broadcast X up)
RuleResult _p_replace_torch_tanh_gelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  for (size_t i = 0; i + 1 < nodes.size(); ++i)
    if (is_model_output(ir, nodes[i]->output(0)) || ir.next_nodes(*nodes[i]).size() > 1) return {};
  for (const NodeProto* n : nodes)
    if (n->op_type() != "Tanh" && n->input_size() != 2) return {};
  const double required[] = {0.044715, std::sqrt(2.0 / M_PI), 1.0, 0.5};
  const size_t at[] = {2, 4, 6, 8};
  for (int k = 0; k < 4; ++k) {
    const NodeProto* n = nodes[at[k]];
    const std::string& c = ir.consts.count(n->input(1)) ? n->input(1) : n->input(0);
    if (!const_near(ir, c, required[k], 1e-6)) return {};
  }
  const std::string x = nodes[0]->input(0);
  auto out = [&](size_t i) -> const std::string& { return nodes[i]->output(0); };
  if (nodes[0]->input(1) != x) return {};
  if (!reads(*nodes[1], x) || !reads(*nodes[1], out(0)) || !reads(*nodes[2], out(1)) || !reads(*nodes[3], x) ||
      !reads(*nodes[3], out(2)) || !reads(*nodes[4], out(3)) || !reads(*nodes[5], out(4)) ||
      !reads(*nodes[6], out(5)) || !reads(*nodes[7], out(6)) || !reads(*nodes[7], x) || !reads(*nodes[8], out(7)))
    return {};
  if (!chain_is_closed(ir, nodes)) return {};
  const std::optional<size_t> lift = added_axes(ir, x, out(8));
  if (!lift) return {};
  return lift_rank(ir, one_node(nodes, "exGelu", x, {out(8)}, node_name_join(ir, nodes[0]->name(), "_2gelu")), out(8),
                   *lift, quant_tab);
}

RuleResult one_node(Nodes rm, const std::string& op_type, const std::string& input,
                    const std::vector<std::string>& outputs, const std::string& name) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type(op_type);
  n->add_input(input);
  for (const std::string& out : outputs) n->add_output(out);
  n->set_name(name);
  RuleResult res;
  res.nodes_rm = std::move(rm);
  res.nodes_add.push_back(std::move(n));
  return res;
}

std::vector<std::string> outs(const NodeProto& n) { return {n.output().begin(), n.output().end()}; }

}  // namespace vexo::rules_active
