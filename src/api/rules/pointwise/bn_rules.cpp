// Per-channel constant Add and Mul as BatchNormalization: folded into one of mean 0 and
// variance 1, or made one from a Mul followed by an Add.
#include <cmath>
#include <string>

#include "api/pass_driver/quant_broadcast.h"
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_pointwise {

using namespace vexo::rules;

namespace {

bool all_equal_to(const std::optional<Tensor>& t, double value) {
  for (double x : FoldValues::of(*t).v)
    if (x != value) return false;
  return true;
}

// One value for all, or one per channel laid out as [..., C, 1, 1].
bool per_channel(const Tensor& c, int64_t channels) {
  if (c.numel() == 1) return true;
  const Tensor::Shape& s = c.shape();
  const size_t r = s.size();
  return c.numel() == channels && r >= 3 && s[r - 3] == channels && s[r - 2] == 1 && s[r - 1] == 1;
}

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// The name under which input `idx` of `node` takes new values: rewrite_const_input's, or a
// copy of its own where the node reads the same constant at another input too (a bias that
// is the mean tensor), which must keep its value there.
std::string own_slot_const(IRGraph& ir, NodeProto& node, size_t idx, const std::string& suffix, QuantTab& quant_tab) {
  const std::string name = node.input(static_cast<int>(idx));
  for (int i = 0; i < node.input_size(); ++i) {
    if (static_cast<size_t>(i) == idx || node.input(i) != name) continue;
    const std::string copy = new_const_name(ir, name, suffix);
    ir.set_const(copy, *ir.get_const(name));
    copy_par(quant_tab, copy, name);
    ir.set_input(node, static_cast<int64_t>(idx), copy);
    return copy;
  }
  return rewrite_const_input(ir, node, idx, suffix, quant_tab);
}

}  // namespace

// Before:  X -> BatchNormalization(s, B, 0, 1) -> Add(c) -> Y      c one value or one per channel
// After:   X -> BatchNormalization(s, B + c, 0, 1) -> Y
// Before:  X -> BatchNormalization(s, B, 0, 1) -> Mul(c) -> Y
// After:   X -> BatchNormalization(s·c, B·c, 0, 1) -> Y
// (an Unsqueeze after it where a higher-rank c broadcast the data up)
RuleResult _p_fuse_add_into_bn(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* bn = nodes[0];
  NodeProto* op = nodes[1];
  const bool is_mul = op->op_type() == "Mul";
  const PointwiseConst pc = get_pointwise_const(ir, *op);
  if (!pc.const_name) return {};
  if (bn->input_size() < 5) return {};
  const std::optional<Tensor> mean = ir.get_const(bn->input(3));
  if (!mean || !all_equal_to(mean, 0.0)) return {};
  const std::optional<Tensor> var = ir.get_const(bn->input(4));
  if (!var || !all_equal_to(var, 1.0)) return {};
  const std::optional<Tensor> bias = ir.get_const(bn->input(2));
  if (!bias) return {};
  std::optional<Tensor> scale;
  if (is_mul) {
    scale = ir.get_const(bn->input(1));
    if (!scale) return {};
  }
  const std::optional<Tensor> c = ir.get_const(*pc.const_name);
  if (!c || mean->ndim() == 0 || !per_channel(*c, mean->shape()[0])) return {};
  // Parameters per activation (an old BatchNormalization with spatial 0 keeps them as
  // [C, H, W]) would meet c's channel values on their last axis, not on the channels.
  if (c->numel() > 1 && (bias->ndim() != 1 || (is_mul && scale->ndim() != 1))) return {};
  // A [..., C, 1, 1] constant meets the channels at axis 1 of 4-D data only.
  if (c->numel() > 1 && recorded_rank(ir, bn->output(0)) != std::optional<size_t>(4)) return {};
  // A higher-rank c broadcast the data up; the BatchNormalization keeps its rank.
  const std::optional<size_t> lift = added_axes(ir, bn->output(0), op->output(0));
  if (!lift) return {};

  FoldValues f = FoldValues::of(*c);
  f.shape = {static_cast<int64_t>(f.size())};
  // ±inf or NaN folded into the parameters meets the normalised data's zeros (0 · inf) or
  // the other terms where the Add or Mul after the node met only its result.
  if (!all_finite(f.v)) return {};
  auto times = +[](double a, double b) { return a * b; };
  auto plus = +[](double a, double b) { return a + b; };
  std::optional<FoldValues> new_scale = is_mul ? fold_broadcast(FoldValues::of(*scale), f, times) : std::nullopt;
  std::optional<FoldValues> new_bias = fold_broadcast(FoldValues::of(*bias), f, is_mul ? times : plus);
  if (!new_bias || (is_mul && !new_scale)) return {};
  // The scale and bias share one type, which the data's (the constant's) need not be: an Add
  // that would widen the bias alone (float16 parameters, float32 data) declines, since
  // rounding the constant to their type would change the values.
  const std::optional<Tensor> scale_now = is_mul ? scale : ir.get_const(bn->input(1));
  if (!scale_now || new_bias->dtype != (new_scale ? new_scale->dtype : scale_now->dtype())) return {};
  if (!all_finite(new_bias->v) || (new_scale && !all_finite(new_scale->v))) return {};

  // A record of the old values (or the shared constant's, copied) need not cover the new.
  auto write = [&](size_t idx, const char* suffix, const FoldValues& values) {
    const std::string name = own_slot_const(ir, *bn, idx, suffix, quant_tab);
    ir.set_const(name, values.tensor());
    if (auto it = quant_tab.find(name); it != quant_tab.end()) _fit_const_range(ir, name, it.value());
  };
  if (new_scale) write(1, "_scale", *new_scale);
  write(2, "_bias", *new_bias);
  bn->set_output(0, op->output(0));
  RuleResult res;
  res.nodes_rm = {op};
  return lift_rank(ir, std::move(res), op->output(0), *lift, quant_tab, bn);
}

// Before:  X -> Mul(s) -> Add(b) -> Y          s, b one value or one per channel of X's axis 1
// After:   X -> BatchNormalization(s, b, 0, 1, epsilon 0) -> Y     (Unsqueeze as above)
RuleResult _p_replace_mul_add_by_bn(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* mul = nodes[0];
  NodeProto* add = nodes[1];
  need_inputs(*mul, 2);
  need_inputs(*add, 2);
  if (!ir.consts.count(mul->input(1)) || !ir.consts.count(add->input(1))) return {};
  std::optional<Tensor> mul_b = ir.get_const(mul->input(1));
  std::optional<Tensor> add_b = ir.get_const(add->input(1));
  if (!mul_b || !add_b) return {};
  const DType dt = mul_b->dtype();
  if (dt != add_b->dtype()) return {};
  if (dt != DType::FLOAT16 && dt != DType::FLOAT && dt != DType::DOUBLE) return {};
  if (all_equal_to(mul_b, 1.0) || all_equal_to(add_b, 0.0)) return {};
  // The normalisation computes x·s + b otherwise than the Mul and Add: ±inf or NaN in s
  // or b meets other terms there (0 · inf).
  if (!all_finite(FoldValues::of(*mul_b).v) || !all_finite(FoldValues::of(*add_b).v)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, mul->input(0));
  if (!in_shape || in_shape->size() <= 2) return {};
  // A [..., C, 1, 1] constant meets the channels at axis 1 of 4-D data only.
  if ((mul_b->numel() > 1 || add_b->numel() > 1) && in_shape->size() != 4) return {};
  // Higher-rank constants broadcast the data up; the BatchNormalization keeps its rank.
  const std::optional<size_t> lift = added_axes(ir, mul->input(0), add->output(0));
  if (!lift) return {};
  const int64_t c_in = (*in_shape)[1];
  auto widened = [c_in](const Tensor& t) {
    if (t.numel() != 1) return FoldValues::of(t);
    return FoldValues::filled({1, c_in, 1, 1}, t.dtype(), FoldValues::of(t).v[0]);
  };
  const FoldValues s = widened(*mul_b), b = widened(*add_b);
  if (s.shape != b.shape) return {};
  const size_t r = s.shape.size();
  if (r < 3) return {};
  const int64_t c = s.shape[r - 3];
  if (static_cast<int64_t>(s.size()) != c || c != c_in) return {};

  const Tensor::Shape flat{c};
  Graph g(ir);
  g.op("BatchNormalization",
       {mul->input(0), s.tensor().reshape(flat), b.tensor().reshape(flat), FoldValues::filled(flat, dt, 0.0).tensor(),
        FoldValues::filled(flat, dt, 1.0).tensor()},
       OpOutputs::of(add->output(0)), std::nullopt, mul->name() + "_2bn",
       {{"epsilon", AttrValue(0.0)}, {"momentum", AttrValue(1.0)}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return lift_rank(ir, std::move(res), add->output(0), *lift, quant_tab);
}

}  // namespace vexo::rules_pointwise
