// A Mul or Add by a constant folded into the weight and bias of the convolution beside it.
#include <cmath>

#include "api/rules/conv/conv_rules.h"
#include "api/vexo_utils/broadcast.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

bool has_bias(const NodeProto& conv) { return conv.input_size() > 2 && !conv.input(2).empty(); }

}  // namespace

// Before:  X -> Conv(W, b) -> Mul(k) -> Y          k one value, or one per output channel
// After:   X -> Conv(W·k, b·k) -> Y
// Before:  X -> Mul(k) -> Conv(W, b) -> Y          k one value, or one per input channel
// After:   X -> Conv(W·k, b) -> Y
RuleResult _p_fuse_mul_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const bool mul_back = nodes[1]->op_type() == "Mul";
  NodeProto* conv = mul_back ? nodes[0] : nodes[1];
  NodeProto* mul = mul_back ? nodes[1] : nodes[0];
  const PointwiseConst pc = get_pointwise_const(ir, *mul);
  if (!pc.const_name) return {};
  const std::optional<Shape> mul_var_shape = known_shape(ir, *pc.other_name);
  const std::optional<Shape> mul_o_shape = known_shape(ir, mul->output(0));
  if (!mul_var_shape || !mul_o_shape) return {};
  // The constant must not enlarge the tensor it multiplies.
  if (*mul_var_shape != *mul_o_shape) return {};
  // Only the data input scales channel by channel with the weight.
  if (!mul_back && conv->input(0) != mul->output(0)) return {};
  const std::string w_name = conv->input(1);
  const std::optional<IntShape> w_shape = known_ishape(ir, w_name);
  if (!w_shape || w_shape->size() < 2) return {};
  const int64_t n_w_dims = static_cast<int64_t>(w_shape->size());
  const std::optional<Tensor> mul_const = ir.get_const(*pc.const_name);
  if (!mul_const) return {};

  const FoldValues k = FoldValues::of(*mul_const);
  bool single = k.size() == 1;
  if (!single) {
    single = true;
    for (double x : k.v) single = single && x == k.v[0];
  }
  const size_t w_axis = mul_back ? 0 : 1;
  if (!single) {
    const int64_t size_expect = (*w_shape)[w_axis];
    if (static_cast<int64_t>(k.size()) != size_expect) return {};
    const int64_t rank = static_cast<int64_t>(k.shape.size());
    if (rank < n_w_dims - 1) return {};
    // The channel axis of an N, C, ... tensor, counted from the end.
    if (k.shape[static_cast<size_t>(rank + 1 - n_w_dims)] != size_expect) return {};
  }
  const std::optional<Tensor> weight = ir.get_const(w_name);
  if (!weight) return {};
  // A weight that is also the Conv's data would change as data too.
  if (!read_at_one_slot(*conv, 1)) return {};
  std::optional<Tensor> bias;
  if (mul_back && has_bias(*conv)) {
    bias = ir.get_const(conv->input(2));
    if (!bias) return {};
  }
  // An infinite or NaN factor turns the weight's zeros into NaN, which the sums then spread
  // where the product of the Conv's result gave infinities or nothing.
  if (!all_finite(*mul_const) || !all_finite(*weight) || (bias && !all_finite(*bias))) return {};
  auto factor = [&](int64_t c) { return single ? k.v[0] : k.v[static_cast<size_t>(c)]; };

  FoldValues b;
  if (bias) {
    b = FoldValues::of(*bias);
    b.dtype = fold_type(b.dtype, k.dtype);
    for (size_t c = 0; c < b.size(); ++c) b.v[c] = fold_round(b.dtype, b.v[c] * factor(static_cast<int64_t>(c)));
  }
  FoldValues w = FoldValues::of(*weight);
  w.dtype = fold_type(w.dtype, k.dtype);
  for (size_t i = 0; i < w.size(); ++i) w.v[i] = fold_round(w.dtype, w.v[i] * factor(axis_index(w.shape, w_axis, i)));
  // A product that overflows would be an infinity the unfolded nodes need not reach.
  for (const FoldValues* f : {&w, &b})
    for (double x : f->v)
      if (!std::isfinite(x)) return {};

  std::optional<std::string> b_name;
  if (bias) {
    b_name = rewrite_const_input(ir, *conv, 2, "_bias", quant_tab);
    ir.set_const(*b_name, b.tensor());
  }
  const std::string weight_name = rewrite_const_input(ir, *conv, 1, "_weight", quant_tab);
  ir.set_const(weight_name, w.tensor());
  clean_min_max(quant_tab, weight_name);
  clean_min_max(quant_tab, b_name);
  if (mul_back) conv->set_output(0, mul->output(0));
  else conv->set_input(0, *pc.other_name);
  RuleResult res;
  res.nodes_rm = {mul};
  return res;
}

// Before:  X -> Conv(W, b) -> Add(k) -> Y          k one value, or one per output channel
// After:   X -> Conv(W, b + k) -> Y                (a Conv without bias gets one)
RuleResult _p_fuse_add_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* conv = nodes[0];
  NodeProto* add = nodes[1];
  const PointwiseConst pc = get_pointwise_const(ir, *add);
  if (!pc.const_name) return {};
  std::optional<Tensor> bias;
  if (has_bias(*conv)) {
    bias = ir.get_const(conv->input(2));
    if (!bias) return {};
  } else {
    const std::optional<IntShape> w_shape = known_ishape(ir, conv->input(1));
    if (!w_shape || w_shape->empty()) return {};
    // Zeros in the type of the Conv's data, which its bias must have.
    bias = weight_like(ir, conv->input(0), {(*w_shape)[0]}, std::vector<double>(static_cast<size_t>((*w_shape)[0])));
  }
  const int64_t n_out = bias->numel();
  const std::optional<IntShape> add_const_shape = ir.get_ishape(*pc.const_name);
  // The constant runs along the channel axis of the Conv's output, so its rank is that of
  // the output ([1, C, 1, 1] for a 2-D Conv); a 1-D or 3-D Conv must not take a 4-D target.
  // The weight has the output's rank, also where the output's extents are known by name only.
  std::optional<size_t> out_rank = known_rank(ir, conv->input(1));
  if (!out_rank)
    if (const std::optional<Shape> out_shape = known_shape(ir, conv->output(0))) out_rank = out_shape->size();
  if (!out_rank || *out_rank < 2) return {};
  IntShape target(*out_rank, 1);
  target[1] = n_out;
  if (!add_const_shape || !can_broadcast_to(*add_const_shape, target)) return {};

  const std::optional<Tensor> add_const = ir.get_const(*pc.const_name);
  if (!add_const) return {};
  const FoldValues k = FoldValues::of(*add_const);
  FoldValues b = FoldValues::of(*bias);
  b.dtype = fold_type(b.dtype, k.dtype);
  for (size_t c = 0; c < b.size(); ++c) b.v[c] = fold_round(b.dtype, b.v[c] + (k.size() == 1 ? k.v[0] : k.v[c]));

  std::string b_name;
  if (has_bias(*conv)) {
    b_name = rewrite_const_input(ir, *conv, 2, "_bias", quant_tab);
    ir.set_const(b_name, b.tensor());
  } else {
    b_name = new_const_name(ir, conv->output(0), "_bias");
    ir.set_const(b_name, b.tensor());
    if (conv->input_size() > 2) conv->set_input(2, b_name);
    else conv->add_input(b_name);
  }
  clean_min_max(quant_tab, b_name);
  conv->set_output(0, add->output(0));
  RuleResult res;
  res.nodes_rm = {add};
  return res;
}

}  // namespace vexo::rules_conv
