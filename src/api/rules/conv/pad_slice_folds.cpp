// Pads and crops moved into the pads of the convolution or pooling beside them.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X -> Pad(H, W only) -> MaxPool(pads q) -> Y
// After:   X -> MaxPool(pads q + Pad's H, W pads) -> Y
// A MaxPool's own pads take no part in the maximum, so only an edge pad folds exactly; the
// others fold at the highest optimisation level, with a warning.
RuleResult _p_fuse_pad_into_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* pad = nodes[0];
  NodeProto* maxpool = nodes[1];
  // The indices count the positions of the padded tensor; the folded MaxPool would count
  // those of its input.
  if (indices_read(ir, *maxpool)) return {};
  const std::string mode = attr_str(ir, *pad, "mode").value_or("constant");
  if (mode != "edge") {
    if (ir.opt_level < 3) return {};
    if (mode == "constant") {
      // A fill value computed at run time is no default 0, whatever the optional reader gives.
      if (pad->input_size() > 2 && !pad->input(2).empty() && !ir.get_const(pad->input(2))) return {};
      const std::optional<Tensor> constant_value = ir.get_const_optional(*pad, 2);
      if (!constant_value) return {};
      for (double x : FoldValues::of(*constant_value).v)
        if (x != 0) return {};
    }
  }
  if (pad->input_size() < 2) return {};
  const std::optional<Tensor> pads_const = ir.get_const(pad->input(1));
  if (!pads_const) return {};
  const std::vector<int64_t> pads = const_ints(*pads_const);
  for (int64_t p : pads)
    if (p < 0) return {};
  // Pads that line up with a 2-D pooling: begin and end of N, C, H, W, and no axes input.
  if (pads.size() != 8) return {};
  if (pad->input_size() > 3 && !pad->input(3).empty()) return {};
  if (pads[0] || pads[1] || pads[4] || pads[5]) return {};
  std::vector<int64_t> maxpool_pads = attr_ints(ir, *maxpool, "pads");
  if (maxpool_pads.empty()) maxpool_pads.assign(4, 0);
  if (maxpool_pads.size() != 4) return {};
  // Explicit pads of an undilated window: an automatic padding or a dilated window would
  // meet the padded border elsewhere than the Pad's copies of the edge.
  if (attr_str(ir, *maxpool, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  for (int64_t d : attr_ints(ir, *maxpool, "dilations"))
    if (d != 1) return {};
  // A ceil_mode pooling drops a last window that starts in its own pads but keeps one that
  // starts in the Pad's copies of the edge: the output could lose a row or column.
  if (attr_int(ir, *maxpool, "ceil_mode", 0) != 0) return {};
  const std::vector<int64_t> kernel = attr_ints(ir, *maxpool, "kernel_shape");
  if (kernel.size() != 2) return {};
  const std::vector<int64_t> spatial = {pads[2], pads[3], pads[6], pads[7]};
  // A pooling's pads stay below its kernel.
  for (size_t k = 0; k < 4; ++k)
    if (spatial[k] + maxpool_pads[k] >= kernel[k % 2]) return {};

  if (mode != "edge") {
    const std::string warning = pytext::format(
        "For Pad [{}], pad mode is not edge, fusing to MaxPool may cause results driftting.", {pad->name()});
    const std::string recommand = "To disable this optimization, please set 'optimization_level = 2' in 'vexo.config'";
    VEXOLog::w(warning + "\n" + recommand);
  }
  std::vector<int64_t> pads_new(4);
  for (size_t k = 0; k < 4; ++k) pads_new[k] = spatial[k] + maxpool_pads[k];
  ir.set_attr(*maxpool, "pads", AttrValue(pads_new));
  maxpool->set_input(0, pad->input(0));
  RuleResult res;
  res.nodes_rm = {pad};
  return res;
}

// Before:  X -> Pad(zeros on C, H, W) -> Conv(W, no pads) -> Y
// After:   X -> Conv(W without the columns that faced padded channels, pads = Pad's H, W) -> Y
// Before:  X -> Pad(zeros on H, W) -> AveragePool(no pads) -> Y
// After:   X -> AveragePool(pads = Pad's H, W, count_include_pad 1) -> Y
// Spatial pads of 16 and more stay with the Pad: the NPU's convolution limits its pads.
RuleResult _p_fuse_pad_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* pad = nodes[0];
  NodeProto* consumer = nodes[1];
  const bool avgpool = consumer->op_type() == "AveragePool";
  // The padded tensor must be the consumer's data alone: as its weight or bias it keeps its
  // producer.
  if (consumer->input(0) != pad->output(0) || !read_at_one_slot(*consumer, 0)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, pad->input(0));
  if (!in_shape || in_shape->size() != 4) return {};
  if (attr_str(ir, *pad, "mode").value_or("constant") != "constant") return {};
  // The pads read here are explicit ones: an automatic padding depends on the kernel.
  if (attr_str(ir, *consumer, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  for (int64_t p : attr_ints(ir, *consumer, "pads"))
    if (p != 0) return {};
  if (avgpool) {
    if (ir.get_attr(*consumer, "count_include_pad").as_int() == 1) return {};
    if (ir.get_attr(*consumer, "ceil_mode").as_int() == 1) return {};
  }
  // A fill value computed at run time has no value here (the graph service would give the
  // default for it).
  if (pad->input_size() > 2 && !pad->input(2).empty() && !ir.consts.count(pad->input(2))) return {};
  const std::optional<Tensor> fill = ir.get_const_optional(*pad, 2);
  if (!fill) return {};
  for (double x : FoldValues::of(*fill).v)
    if (x != 0) return {};
  if (pad->input_size() < 2) return {};
  const std::optional<Tensor> amounts_c = ir.get_const(pad->input(1));
  if (!amounts_c) return {};
  const std::vector<int64_t> a = const_ints(*amounts_c);
  // Eight amounts, as a Pad without an axes input has them for a 4-D tensor.
  if (a.size() != 8 || (pad->input_size() > 3 && !pad->input(3).empty())) return {};
  for (int64_t p : a)
    if (p < 0) return {};
  if (a[0] != 0 || a[4] != 0) return {};
  const std::vector<int64_t> pads_new = {a[2], a[3], a[6], a[7]};
  for (int64_t p : pads_new)
    if (p >= 16) return {};
  // A pooling's pads stay below its kernel.
  if (avgpool) {
    const std::vector<int64_t> kernel = attr_ints(ir, *consumer, "kernel_shape");
    if (kernel.size() != 2) return {};
    for (size_t k = 0; k < 4; ++k)
      if (pads_new[k] >= kernel[k % 2]) return {};
    // A window that runs past the padded map divides by what it covers, the Pad's zeros
    // among them; once they are the pool's own pads, onnxruntime before opset 19 divides it
    // by the whole kernel. Windows inside the padded map keep their divisor either way.
    std::vector<int64_t> dilations = attr_ints(ir, *consumer, "dilations");
    if (dilations.empty()) dilations.assign(2, 1);
    if (dilations.size() != 2) return {};
    for (size_t k = 0; k < 2; ++k)
      if ((*in_shape)[2 + k] + a[2 + k] + a[6 + k] < (kernel[k] - 1) * dilations[k] + 1) return {};
  }
  const bool channel_pads = a[1] != 0 || a[5] != 0;
  std::optional<Tensor> weight;
  if (channel_pads) {
    if (avgpool) return {};
    if (consumer->input_size() < 2) return {};
    weight = ir.get_const(consumer->input(1));
    if (!weight) return {};
    // Axis 1 of a grouped Conv's weight holds one group's channels: a cut there by the
    // padded channels would take them from every group.
    if (ir.get_attr(*consumer, "group").as_int() != 1) return {};
    if (weight->ndim() != 4 || weight->shape()[1] - a[1] - a[5] <= 0) return {};
  }

  if (channel_pads) {
    const Tensor::Shape& ws = weight->shape();
    const int64_t keep = ws[1] - a[1] - a[5], taps = ws[2] * ws[3];
    FoldValues w = FoldValues::of(*weight);
    FoldValues cut = FoldValues::filled({ws[0], keep, ws[2], ws[3]}, w.dtype, 0.0);
    for (int64_t o = 0; o < ws[0]; ++o)
      for (int64_t i = 0; i < keep; ++i)
        for (int64_t t = 0; t < taps; ++t)
          cut.v[static_cast<size_t>((o * keep + i) * taps + t)] =
              w.v[static_cast<size_t>((o * ws[1] + i + a[1]) * taps + t)];
    const std::string w_name = rewrite_const_input(ir, *consumer, 1, "_weight", quant_tab);
    ir.set_const(w_name, cut.tensor());
  }
  ir.set_attr(*consumer, "pads", AttrValue(pads_new));
  if (avgpool) ir.set_attr(*consumer, "count_include_pad", AttrValue(int64_t{1}));
  consumer->set_input(0, pad->input(0));
  RuleResult res;
  res.nodes_rm = {pad};
  return res;
}

// Before:  X -> Conv(pads p, strides s) -> Slice(rows r0.., cols c0.. on H, W) -> Y
// After:   X -> Conv(pads p lowered by the cropped rows and columns × s) -> Y
// Lowering a leading pad by r·s drops exactly the first r output rows and keeps the others
// in place; the trailing pad likewise drops the last rows.
RuleResult _p_fuse_slice_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv = nodes[0];
  NodeProto* slice_ = nodes[1];
  const std::optional<IntShape> i_shape = known_ishape(ir, conv->input(0));
  if (!i_shape || i_shape->size() != 4) return {};
  if (slice_->input_size() < 3) return {};
  const std::optional<Tensor> starts_c = ir.get_const(slice_->input(1));
  const std::optional<Tensor> ends_c = ir.get_const(slice_->input(2));
  const std::optional<Tensor> axes_c = ir.get_const_optional(*slice_, 3);
  const std::optional<Tensor> steps_c = ir.get_const_optional(*slice_, 4);
  if (!starts_c || !ends_c || !axes_c || !steps_c) return {};
  std::vector<int64_t> starts = const_ints(*starts_c), ends = const_ints(*ends_c), axes = const_ints(*axes_c),
                       steps = const_ints(*steps_c);
  if (starts.size() != axes.size() || ends.size() != axes.size() || steps.size() != axes.size()) return {};
  for (int64_t step : steps)
    if (step != 1) return {};
  if (axes.size() >= 2) {
    const std::optional<IntShape> i_shape_s = known_ishape(ir, slice_->input(0));
    const std::optional<IntShape> o_shape_s = known_ishape(ir, slice_->output(0));
    if (!i_shape_s || !o_shape_s) return {};
    remove_slice_invalid_param(&starts, &ends, axes, &steps, *i_shape_s, *o_shape_s);
  }
  const std::optional<IntShape> m_shape = known_ishape(ir, conv->output(0));
  if (!m_shape || m_shape->size() != 4) return {};
  const std::vector<int64_t> old_pads = attr_ints(ir, *conv, "pads");
  const std::vector<int64_t> strides = attr_ints(ir, *conv, "strides");
  if (old_pads.size() != 4 || strides.size() != 2) return {};

  // The Conv's pads with the cropped rows and columns of an output of shape `out` taken off.
  auto lowered = [&](const IntShape& out) -> std::optional<std::vector<int64_t>> {
    std::vector<int64_t> pads = old_pads;
    for (size_t j = 0; j < axes.size(); ++j) {
      const int64_t axis = axes[j];
      if (axis != 2 && axis != 3) return std::nullopt;
      if (starts[j] < 0 || ends[j] < 0) return std::nullopt;
      // The bounds clamped to the axis, as the Slice takes them (an end of INT64_MAX reads
      // as the whole axis); a Slice that keeps no row leaves an empty axis no Conv gives.
      const int64_t dim = out[static_cast<size_t>(axis)];
      const int64_t start = std::min(starts[j], dim), end = std::min(ends[j], dim);
      if (end <= start) return std::nullopt;
      const int64_t stride = strides[static_cast<size_t>(axis - 2)];
      const size_t i_begin = static_cast<size_t>(axis - 2), i_end = i_begin + 2;
      pads[i_begin] -= start * stride;
      if (pads[i_begin] < 0) return std::nullopt;
      const int64_t cut = dim - end;
      if (cut > 0) {
        pads[i_end] -= cut * stride;
        if (pads[i_end] < 0) return std::nullopt;
      }
    }
    return pads;
  };
  const std::optional<std::vector<int64_t>> new_pads = lowered(*m_shape);
  if (!new_pads || *new_pads == old_pads) return {};
  // The pads hold for every input shape set of the model: where the Conv's output differs
  // between sets, each set must crop to the same pads (a Slice ending inside the larger
  // output keeps the whole of a smaller one).
  const std::optional<std::vector<IntShape>> m_shapes = ishapes_of_every_set(ir, conv->output(0));
  if (!m_shapes) return {};
  for (const IntShape& s : *m_shapes)
    if (s.size() != 4 || lowered(s) != new_pads) return {};
  const std::vector<int64_t>& pads = *new_pads;

  ir.set_attr(*conv, "pads", AttrValue(pads));
  conv->set_output(0, slice_->output(0));
  RuleResult res;
  res.nodes_rm = {slice_};
  return res;
}

}  // namespace vexo::rules_conv
