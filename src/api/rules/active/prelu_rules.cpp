// Abs and PRelu forms as LeakyRelu or PRelu, and a PRelu with a spatial slope as
// element-wise nodes.
#include <algorithm>
#include <cmath>
#include <string>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

NodeProto* add_node(RuleResult& res, const std::string& op_type, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const std::string& name) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type(op_type);
  for (const std::string& in : inputs) n->add_input(in);
  for (const std::string& out : outputs) n->add_output(out);
  n->set_name(name);
  res.nodes_add.push_back(std::move(n));
  return res.nodes_add.back().get();
}

void set_alpha(NodeProto& n, double v) {
  onnx::AttributeProto* a = n.add_attribute();
  a->set_name("alpha");
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(static_cast<float>(v));
}

bool is_float(DType t) { return t == DType::FLOAT || t == DType::FLOAT16 || t == DType::DOUBLE; }

// The types onnxruntime runs LeakyRelu for: no float64.
bool leakyrelu_takes(DType t) { return t == DType::FLOAT || t == DType::FLOAT16; }

Tensor negated(const Tensor& t, Tensor::Shape shape) {
  if (utils_num::is_integer(t.dtype())) {
    std::vector<int64_t> v = utils_num::to_int64s(t);
    for (int64_t& x : v) x = utils_num::wrap_to(t.dtype(), static_cast<int64_t>(0ULL - static_cast<uint64_t>(x)));
    return utils_num::from_int64s(v, t.dtype(), shape, t.dtype());
  }
  std::vector<double> v = utils_num::to_doubles(t);
  for (double& x : v) x = -x;
  return utils_num::from_doubles(v, shape, t.dtype());
}

}  // namespace

// Before:  X -> Abs -> Y                 X of a float type
// After:   X -> LeakyRelu(alpha -1) -> Y  named <abs>_2leakyrelu
RuleResult _p_convert_abs_to_leakyrelu(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* abs = nodes[0];
  need_inputs(*abs, 1);
  const std::optional<DType> dt = ir.get_dtype(abs->input(0));
  if (!dt || !leakyrelu_takes(*dt)) return {};
  RuleResult res;
  NodeProto* lrelu = add_node(res, "LeakyRelu", {abs->input().begin(), abs->input().end()},
                              {abs->output().begin(), abs->output().end()},
                              node_name_join(ir, abs->name(), "_2leakyrelu"));
  set_alpha(*lrelu, -1.0);
  res.nodes_rm = {abs};
  return res;
}

// Before:  X -> PRelu(X, s) -> Y          s a one-element constant
// After:   X -> LeakyRelu(alpha s) -> Y   named <prelu>_2leakyrelu (unnamed, a second one
//          would clash with the first)
RuleResult _p_convert_prelu_to_leakyrelu(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* prelu = nodes[0];
  if (prelu->input_size() < 2 || ir.get_size(prelu->input(1)) != std::optional<int64_t>{1}) return {};
  const std::optional<Tensor> slope = ir.get_const(prelu->input(1));
  if (!slope || slope->numel() != 1 || !utils_num::is_real(slope->dtype())) return {};
  // LeakyRelu takes floats only (onnxruntime no float64); PRelu takes integers too.
  const std::optional<DType> dt = ir.get_dtype(prelu->input(0));
  if (!dt || !leakyrelu_takes(*dt)) return {};
  // A slope of higher rank than X broadcasts the output up to its rank; LeakyRelu would not.
  const std::optional<Shape> x_shape = ir.get_shape(prelu->input(0));
  if (!x_shape || static_cast<int64_t>(x_shape->size()) < static_cast<int64_t>(slope->shape().size())) return {};
  RuleResult res;
  NodeProto* lrelu = add_node(res, "LeakyRelu", {prelu->input(0)}, {prelu->output().begin(), prelu->output().end()},
                              node_name_join(ir, prelu->name(), "_2leakyrelu"));
  set_alpha(*lrelu, utils_num::to_doubles(*slope)[0]);
  res.nodes_rm = {prelu};
  return res;
}

// Before:  Mul(-1, X) -> Relu -> Mul(·, s) = L;  Relu(X) = R;  Add(R, L) -> Y
// After:   X -> PRelu(X, -s) -> Y        named <add>_2prelu (an Unsqueeze after it where a
//          higher-rank s broadcast X up, s without those axes)
RuleResult _p_replace_tf_prelu(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* mul_1 = nodes[0];
  NodeProto* relu_1 = nodes[1];
  NodeProto* mul_2 = nodes[2];
  NodeProto* relu_2 = nodes[3];
  NodeProto* add = nodes[4];
  if (mul_1->input_size() != 2 || mul_2->input_size() != 2 || add->input_size() != 2) return {};
  if (mul_1->input(1) != relu_2->input(0) || mul_2->output(0) != add->input(1) || relu_2->output(0) != add->input(0))
    return {};
  // The left branch's links, which the run of consecutive nodes does not give.
  if (relu_1->input(0) != mul_1->output(0) || mul_2->input(0) != relu_1->output(0)) return {};
  const std::optional<int64_t> neg_size = ir.get_size(mul_1->input(0));
  if (!ir.consts.count(mul_1->input(0)) || neg_size != std::optional<int64_t>{1}) return {};
  const std::optional<Tensor> neg = ir.get_const(mul_1->input(0));
  if (!neg || !utils_num::is_real(neg->dtype()) || utils_num::to_doubles(*neg)[0] != -1.0) return {};
  if (!ir.consts.count(mul_2->input(1))) return {};
  const std::optional<Tensor> s = ir.get_const(mul_2->input(1));
  if (!s || !utils_num::is_real(s->dtype())) return {};
  // Relu(-x) is 0 where x > 0, and 0 · ±inf is NaN there, where the PRelu gives x.
  for (double v : utils_num::to_doubles(*s))
    if (!std::isfinite(v)) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  const std::string& x = mul_1->input(1);
  // Relu and Mul take integers from opset 14, PRelu in onnxruntime floats only, float64 in
  // opsets 16 to 18 alone.
  const std::optional<DType> dt = ir.get_dtype(x);
  if (!dt || !is_float(*dt) || (*dt == DType::DOUBLE && (ir.opset < 16 || ir.opset > 18))) return {};
  // The Add broadcast both ways, the PRelu's slope only towards X: the result keeps X's
  // shape but for leading axes a higher-rank slope added, which the slope then drops.
  const std::optional<size_t> lift = added_axes(ir, x, add->output(0));
  if (!lift) return {};
  Tensor::Shape slope_shape = s->shape();
  const size_t x_rank = *recorded_rank(ir, x);
  if (slope_shape.size() > x_rank) slope_shape.erase(slope_shape.begin(), slope_shape.end() - static_cast<long>(x_rank));

  Graph g(ir);
  g.op("PRelu", {x, negated(*s, slope_shape)}, OpOutputs::of(add->output(0)), std::nullopt, add->name() + "_2prelu");
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return lift_rank(ir, std::move(res), add->output(0), *lift, quant_tab);
}

// Before:  X -> PRelu(X, slope[C, H, W]) -> Y          slope not one value per channel
// After:   Relu(X) + (-slope) · Relu(-1 · X) -> <p>_add, which Y's readers read; a model
//          output Y is written by the Add itself
RuleResult _p_split_per_element_prelu(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* prelu = nodes[0];
  if (prelu->input_size() < 2) return {};
  const std::optional<Tensor> slope = ir.get_const(prelu->input(1));
  if (!slope || !utils_num::is_real(slope->dtype())) return {};
  const Tensor::Shape& s = slope->shape();
  if (s.size() != 3 || (s[1] == 1 && s[2] == 1)) return {};
  // The [C, H, W] slope becomes [1, C, H, W]: X must be 4-D for the shapes to stay, and
  // the slope must broadcast to X alone, as PRelu's does, not X to the slope.
  const std::optional<IntShape> x_shape = known_ishape(ir, prelu->input(0));
  if (!x_shape || x_shape->size() != 4) return {};
  for (size_t i = 0; i < 3; ++i)
    if (s[i] != 1 && s[i] != (*x_shape)[i + 1]) return {};
  // Relu takes integers only from opset 14, and onnxruntime runs few of them: floats only.
  if (!is_float(slope->dtype())) return {};
  // Relu(-x) is 0 where x > 0, and 0 · ±inf or NaN is NaN there, where the PRelu gives x.
  for (double v : utils_num::to_doubles(*slope))
    if (!std::isfinite(v)) return {};

  const std::string& p = prelu->name();
  const std::string& x = prelu->input(0);
  const std::string relu_1 = oper_name_join(ir, p, "_relu_1"), add = oper_name_join(ir, p, "_add"),
                    mul_m1 = oper_name_join(ir, p, "_mul_-1"), relu_2 = oper_name_join(ir, p, "_relu_2"),
                    mul_ms = oper_name_join(ir, p, "_mul_-slope");
  const bool model_output = is_model_output(ir, prelu->output(0));
  RuleResult res;
  add_node(res, "Relu", {x}, {relu_1}, relu_1);
  const std::string minus_one = new_const_name(ir, mul_m1, "_const");
  ir.set_const(minus_one, const_like(ir, x, {1}, {-1.0}));
  add_node(res, "Mul", {x, minus_one}, {mul_m1}, mul_m1);
  add_node(res, "Relu", {mul_m1}, {relu_2}, relu_2);
  const std::string minus_slope = new_const_name(ir, mul_ms, "_const");
  ir.set_const(minus_slope, negated(*slope, {1, s[0], s[1], s[2]}));
  add_node(res, "Mul", {relu_2, minus_slope}, {mul_ms}, mul_ms);
  add_node(res, "Add", {mul_ms, relu_1}, {model_output ? prelu->output(0) : add}, add);
  if (!model_output) rewire_readers(ir, ir.next_nodes(*prelu), prelu->output(0), add);
  res.nodes_rm = {prelu};
  return res;
}

}  // namespace vexo::rules_active
