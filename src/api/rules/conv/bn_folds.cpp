// BatchNormalization folded into the weight and bias of the convolution beside it.
#include <cmath>

#include "api/rules/conv/conv_rules.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

bool has_bias(const NodeProto& conv) { return conv.input_size() > 2 && !conv.input(2).empty(); }

// A leading BatchNormalization's shift becomes a bias only where every output position reads
// the shifted input through the whole kernel: no padding of any kind may add zeros that the
// shift never reaches.
bool pads_nothing(const IRGraph& ir, const NodeProto& conv, const IntShape& w_shape) {
  for (int64_t p : attr_ints(ir, conv, "pads"))
    if (p != 0) return false;
  const std::string auto_pad = attr_str(ir, conv, "auto_pad").value_or("NOTSET");
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER")
    for (size_t k = 2; k < w_shape.size(); ++k)
      if (w_shape[k] > 1) return false;
  return true;
}

// A transposed convolution through a 1x1 kernel writes every output position only with a
// stride of 1 and no extra rows or columns; elsewhere the positions between get the bias alone.
bool covers_every_output(const IRGraph& ir, const NodeProto& deconv) {
  for (int64_t s : attr_ints(ir, deconv, "strides"))
    if (s != 1) return false;
  for (int64_t p : attr_ints(ir, deconv, "output_padding"))
    if (p != 0) return false;
  return attr_ints(ir, deconv, "output_shape").empty();
}

}  // namespace

// Before:  X -> Conv(W, b) -> BatchNormalization(γ, β, μ, σ²) -> Y
// After:   X -> Conv(W·s, b·s + β - μ·s) -> Y               s = γ / √(σ² + ε), per channel
// Before:  X -> BatchNormalization -> Conv(W, b) -> Y        (unpadded, ungrouped Conv only)
// After:   X -> Conv(W·s, Σ W·(β - μ·s) + b) -> Y
// The same for ConvTranspose, whose weight holds the channels the other way round.
RuleResult _p_fuse_bn_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const bool bn_first = nodes[0]->op_type() == "BatchNormalization";
  NodeProto* bn = bn_first ? nodes[0] : nodes[1];
  NodeProto* conv = bn_first ? nodes[1] : nodes[0];
  const bool deconv = conv->op_type() == "ConvTranspose";
  // In training mode the node normalises with the batch's own statistics, not the constants.
  if (attr_int(ir, *bn, "training_mode", 0) != 0) return {};
  // Below opset 14 a node that declares the statistics outputs normalises in training mode,
  // read or not (an empty name declares none).
  for (int k = 1; k < bn->output_size(); ++k)
    if (!bn->output(k).empty()) return {};
  const int64_t group = ir.get_attr(*conv, "group").as_int();
  const std::optional<IntShape> w_shape = known_ishape(ir, conv->input(1));
  if (!w_shape || w_shape->size() < 3) return {};
  if (deconv && group != 1) return {};
  // A leading BatchNormalization meets a transposed convolution's input only through a 1x1 kernel.
  if (deconv && bn_first) {
    for (size_t k = 2; k < w_shape->size(); ++k)
      if ((*w_shape)[k] > 1) return {};
    if (!covers_every_output(ir, *conv)) return {};
  }
  if (bn_first) {
    if (!pads_nothing(ir, *conv, *w_shape)) return {};
    if (group != 1) return {};
  }

  const std::optional<Tensor> gamma = ir.get_const(bn->input(1));
  const std::optional<Tensor> beta = ir.get_const(bn->input(2));
  const std::optional<Tensor> mean = ir.get_const(bn->input(3));
  const std::optional<Tensor> var = ir.get_const(bn->input(4));
  if (!gamma || !beta || !mean || !var) return {};
  const double epsilon = ir.get_attr(*bn, "epsilon").as_float();
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight) return {};
  std::optional<Tensor> conv_bias;
  if (has_bias(*conv)) {
    conv_bias = ir.get_const(conv->input(2));
    if (!conv_bias) return {};
  }
  // The weight axis the per-channel factor meets, and the axis of the output channels.
  const size_t w_axis = (bn_first != deconv) ? 1 : 0;
  const size_t out_axis = deconv ? 1 : 0;
  const int64_t n_out = (*w_shape)[out_axis];
  const size_t n_bn = static_cast<size_t>((*w_shape)[w_axis]);
  // One parameter per channel the BatchNormalization normalises; anything else is no model
  // this fold can read.
  for (const Tensor* t : {&*gamma, &*beta, &*mean, &*var})
    if (static_cast<size_t>(t->numel()) != n_bn) return {};
  if (conv_bias && conv_bias->numel() != n_out) return {};
  // A weight that is also the Conv's data would change as data too.
  if (!read_at_one_slot(*conv, 1)) return {};
  for (const Tensor* t : {&*gamma, &*beta, &*mean, &*var, &*weight})
    if (!all_finite(*t)) return {};
  if (conv_bias && !all_finite(*conv_bias)) return {};
  if (!quant_tab.empty()) {
    if (ir.opt_level < 3) return {};
    VEXOLog::w("For inference speedup, but may cause result driftting in QAT model.\n"
               "                        To disable this optimization, please set 'optimization_level = 2' in "
               "'vexo.config'");
  }

  const FoldValues g = FoldValues::of(*gamma), b = FoldValues::of(*beta), m = FoldValues::of(*mean),
                   v = FoldValues::of(*var), w = FoldValues::of(*weight);
  const DType scale_type = fold_type(g.dtype, v.dtype);
  const DType shift_type = fold_type(b.dtype, fold_type(m.dtype, scale_type));
  std::vector<double> scale(n_bn), bn_bias(n_bn);
  for (size_t c = 0; c < n_bn; ++c) {
    const double root = fold_round(v.dtype, std::sqrt(fold_round(v.dtype, v.v[c] + epsilon)));
    scale[c] = fold_round(scale_type, g.v[c] / root);
    bn_bias[c] = fold_round(shift_type, b.v[c] - fold_round(fold_type(m.dtype, scale_type), m.v[c] * scale[c]));
  }

  // A variance at or below -ε gives no finite factor, and factors that overflow the weight
  // or bias would compute infinities the unfolded nodes may not.
  for (size_t c = 0; c < n_bn; ++c)
    if (!std::isfinite(scale[c]) || !std::isfinite(bn_bias[c])) return {};

  // The Conv's weight and bias are of its data's type, which the normalisation's parameters
  // need not share (float16 data with float32 parameters, or the other way round): the folded
  // values are computed in the wider type and written in the weight's.
  FoldValues new_weight{{}, w.shape, w.dtype};
  new_weight.v.resize(w.size());
  for (size_t i = 0; i < w.size(); ++i)
    new_weight.v[i] = fold_round(new_weight.dtype, w.v[i] * scale[axis_index(w.shape, w_axis, i)]);

  FoldValues new_bias;
  if (!bn_first) {
    const DType t = conv_bias ? fold_type(fold_type(conv_bias->dtype(), scale_type), shift_type)
                              : fold_type(scale_type, shift_type);
    const FoldValues cb = conv_bias ? FoldValues::of(*conv_bias) : FoldValues::filled({n_out}, t, 0.0);
    new_bias = {std::vector<double>(static_cast<size_t>(n_out)), {n_out}, t};
    for (size_t c = 0; c < static_cast<size_t>(n_out); ++c)
      new_bias.v[c] = fold_round(t, cb.v[c] * scale[c] + bn_bias[c]);
  } else {
    // Σ over the input channels and the kernel of W·shift, per output channel.
    const DType prod_type = fold_type(w.dtype, shift_type);
    const DType t = conv_bias ? fold_type(prod_type, conv_bias->dtype()) : prod_type;
    std::vector<double> sums(static_cast<size_t>(n_out), 0.0);
    for (size_t i = 0; i < w.size(); ++i)
      sums[static_cast<size_t>(axis_index(w.shape, out_axis, i))] +=
          fold_round(prod_type, w.v[i] * bn_bias[axis_index(w.shape, w_axis, i)]);
    const FoldValues cb = conv_bias ? FoldValues::of(*conv_bias) : FoldValues::filled({n_out}, t, 0.0);
    new_bias = {std::vector<double>(static_cast<size_t>(n_out)), {n_out}, t};
    for (size_t c = 0; c < static_cast<size_t>(n_out); ++c)
      new_bias.v[c] = fold_round(t, fold_round(prod_type, sums[c]) + cb.v[c]);
  }

  for (double& x : new_bias.v) x = fold_round(w.dtype, x);
  new_bias.dtype = w.dtype;
  for (double x : new_weight.v)
    if (!std::isfinite(x)) return {};
  for (double x : new_bias.v)
    if (!std::isfinite(x)) return {};

  const std::string weight_name = rewrite_const_input(ir, *conv, 1, "_weight", quant_tab);
  ir.set_const(weight_name, new_weight.tensor());
  std::string conv_bias_name;
  if (conv_bias) {
    conv_bias_name = rewrite_const_input(ir, *conv, 2, "_bias", quant_tab);
    ir.set_const(conv_bias_name, new_bias.tensor());
  } else {
    conv_bias_name = new_const_name(ir, bn->input(2), "_bias");
    ir.set_const(conv_bias_name, new_bias.tensor());
    if (conv->input_size() > 2) conv->set_input(2, conv_bias_name);
    else conv->add_input(conv_bias_name);
  }
  clean_min_max(quant_tab, weight_name);
  clean_min_max(quant_tab, conv_bias_name);
  if (bn_first) conv->set_input(0, bn->input(0));
  else conv->set_output(0, bn->output(0));
  RuleResult res;
  res.nodes_rm = {bn};
  return res;
}

}  // namespace vexo::rules_conv
