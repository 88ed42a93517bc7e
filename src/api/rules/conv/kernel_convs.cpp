// Convolution kernels in shapes the NPU runs: a 3-D Conv with its depth folded into the
// channels, and kernels longer than 16 taps on an axis as a sum of shorter ones.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

// The begin pad of one axis under a SAME `auto_pad`, as ONNX derives it.
int64_t same_begin_pad(int64_t in, int64_t k, int64_t s, int64_t d, const std::string& auto_pad) {
  const int64_t out = (in + s - 1) / s;
  const int64_t total = std::max<int64_t>(0, (out - 1) * s + (k - 1) * d + 1 - in);
  return auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
}

bool is_same(const std::string& auto_pad) { return auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER"; }

}  // namespace

// Before:  X[N,Ci,Di,H,W] -> Conv(W[Co,Ci/g,Kd,Kh,Kw], B) -> Y[N,Co,Do,H',W']
// After:   X -> Reshape([N, Ci*Di, H, W]) -> Conv(W'[Co*Do, Ci*Di, Kh, Kw], B repeated Do
//          times) -> Reshape(Y's shape) -> Y
// Output depth o reads input depth o*stride - pad + k*dilation through depth tap k, so
// block (co*Do + o, ci*Di + di) of W' is that tap of W[co, ci] where it exists.
RuleResult _p_convert_3dconv_to_2dconv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv = nodes[0];
  if (conv->input_size() < 2) return {};
  const std::optional<IntShape> weight_shape = known_ishape(ir, conv->input(1));
  if (!weight_shape) return {};
  const std::optional<IntShape> input_shape = known_ishape(ir, conv->input(0));
  const std::optional<IntShape> output_shape = known_ishape(ir, conv->output(0));
  if (!input_shape || !output_shape) return {};
  const Ints strides = attr_ints(ir, *conv, "strides");
  const std::string auto_pad = attr_str(ir, *conv, "auto_pad").value_or("NOTSET");
  const Ints dilations = attr_ints(ir, *conv, "dilations");
  const int64_t group = attr_int(ir, *conv, "group", 1);
  const Ints kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  const Ints pads = attr_ints(ir, *conv, "pads");
  if (weight_shape->size() != 5 || input_shape->size() != 5) return {};
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight) return {};
  std::optional<Tensor> bias;
  if (conv->input_size() > 2) {
    bias = ir.get_const(conv->input(2));
    if (!bias) return {};
  }
  // Every list is read at its depth, height and width positions.
  if (output_shape->size() != 5 || strides.size() != 3 || dilations.size() != 3 || kernel_shape.size() != 3 ||
      pads.size() != 6)
    return {};
  const int64_t Ci = (*input_shape)[1], Di = (*input_shape)[2];
  const int64_t Co = (*output_shape)[1], Do = (*output_shape)[2];
  const int64_t Kh = (*weight_shape)[3], Kw = (*weight_shape)[4], Kd = (*weight_shape)[2];
  if (group != 1 && group != Ci) return {};
  if ((*weight_shape)[0] != Co || (*weight_shape)[1] != Ci / group || Co % group != 0) return {};
  if (strides[0] < 1 || dilations[0] < 1 || Di < 1 || Do < 1) return {};
  // A tap that meets only the depth padding is left out of the 2-D weight, where a NaN or
  // an infinity of it no longer reaches the output.
  if (!all_finite(*weight)) return {};
  // The 2-D weight's zero blocks multiply every depth slice: an infinity a constant feeds
  // into the data would make NaN of the output depths that never read its slice.
  if (!no_non_finite_const_reaches(ir, conv->input(0))) return {};
  const int64_t depth_pad = is_same(auto_pad)   ? same_begin_pad(Di, Kd, strides[0], dilations[0], auto_pad)
                            : auto_pad == "VALID" ? 0
                                                  : pads[0];

  // The folded weight pairs every output depth with every input depth.
  if (!fits_a_run({Co, Do, Ci, Di, Kh, Kw})) return {};
  const std::vector<double> w = FoldValues::of(*weight).v;
  const size_t plane = static_cast<size_t>(Kh * Kw);
  // One input channel per group: output channel co belongs to input channel co / (Co / Ci).
  const int64_t per_channel = group == 1 ? 0 : Co / Ci;
  std::vector<double> new_weight(static_cast<size_t>(Co * Do * Ci * Di) * plane, 0.0);
  for (int64_t co = 0; co < Co; ++co)
    for (int64_t ci = 0; ci < Ci; ++ci) {
      if (group != 1 && co / per_channel != ci) continue;
      const int64_t wci = group == 1 ? ci : 0;
      for (int64_t o = 0; o < Do; ++o)
        for (int64_t di = 0; di < Di; ++di) {
          const int64_t offset = di + depth_pad - o * strides[0];
          if (offset < 0 || offset % dilations[0] != 0) continue;
          const int64_t kernel_idx = offset / dilations[0];
          if (kernel_idx >= Kd) continue;
          const size_t src = static_cast<size_t>((co * (Ci / group) + wci) * Kd + kernel_idx) * plane;
          const size_t dst = static_cast<size_t>((co * Do + o) * Ci * Di + ci * Di + di) * plane;
          for (size_t p = 0; p < plane; ++p) new_weight[dst + p] = w[src + p];
        }
    }
  const FoldValues b = bias ? FoldValues::of(*bias) : FoldValues::filled({Co}, weight->dtype(), 0.0);
  if (b.size() != static_cast<size_t>(Co)) return {};
  FoldValues new_bias{{}, {Co * Do}, b.dtype};
  for (double v : b.v) new_bias.v.insert(new_bias.v.end(), static_cast<size_t>(Do), v);

  const Ints reshape_1_shape = {(*input_shape)[0], Ci * Di, (*input_shape)[3], (*input_shape)[4]};
  Graph g(ir);
  const std::string rs1_ = g.op("Reshape", {conv->input(0), reshape_1_shape}).name;
  const std::string conv_ =
      g.op("Conv", {rs1_, utils_num::from_doubles(new_weight, {Co * Do, Ci * Di, Kh, Kw}, weight->dtype()), new_bias.tensor()}, {}, conv->output(0),
           conv->name() + "_2d",
           {{"auto_pad", AttrValue(auto_pad)},
            {"dilations", AttrValue(Ints{dilations[1], dilations[2]})},
            {"group", AttrValue(int64_t{1})},
            {"kernel_shape", AttrValue(Ints{kernel_shape[1], kernel_shape[2]})},
            {"pads", auto_pad == "NOTSET" ? AttrValue(Ints{pads[1], pads[2], pads[4], pads[5]}) : AttrValue()},
            {"strides", AttrValue(Ints{strides[1], strides[2]})}})
          .name;
  g.op("Reshape", {conv_, Tensor({5}, *output_shape)}, OpOutputs::of(conv->output(0)));
  RuleResult res;
  res.nodes_rm = {conv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> Conv(kernel K > 16 on axis a, pads pb/pe on a) -> Y
// After:   X -> Pad(pb, pe on a) -> Slice_i([16i, 16i + L - K + k_i) on a) -> Conv_i(taps
//          16i .. 16i + k_i - 1 of W on a, no pad on a) -> Add chain -> Y
// with k_i = 16 but for the last piece and L the padded length of a: each piece reads
// the inputs its taps read in the whole kernel, so the sum is the replaced output.
RuleResult _p_seperate_large_kernel_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  constexpr int64_t MAX_K = 16;
  NodeProto* conv = nodes[0];
  if (conv->input_size() < 2 || !ir.consts.count(conv->input(1))) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, conv->input(0));
  const Ints kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  const Ints dilations = attr_ints(ir, *conv, "dilations");
  const Ints strides = attr_ints(ir, *conv, "strides");
  const int64_t group = attr_int(ir, *conv, "group", 1);
  Ints pads = attr_ints(ir, *conv, "pads");
  const size_t nd = kernel_shape.size();
  Ints large_idx;
  for (size_t a = 0; a < nd; ++a)
    if (kernel_shape[a] > MAX_K) large_idx.push_back(static_cast<int64_t>(a));
  if (large_idx.empty()) return {};
  const size_t k_idx = static_cast<size_t>(large_idx.back());
  if (dilations.size() != nd || dilations[k_idx] != 1) return {};
  // The windows are cut from the input's known length, one value per axis in each list.
  if (!in_shape || in_shape->size() != nd + 2 || strides.size() != nd || pads.size() != 2 * nd) return {};
  // The pieces carry explicit pads: a SAME auto_pad becomes the pads it implies.
  const std::string auto_pad = attr_str(ir, *conv, "auto_pad").value_or("NOTSET");
  if (is_same(auto_pad)) {
    for (size_t a = 0; a < nd; ++a) {
      const int64_t in = (*in_shape)[2 + a], s = strides[a];
      if (s < 1) return {};
      const int64_t total =
          std::max<int64_t>(0, ((in + s - 1) / s - 1) * s + (kernel_shape[a] - 1) * dilations[a] + 1 - in);
      pads[a] = same_begin_pad(in, kernel_shape[a], s, dilations[a], auto_pad);
      pads[a + nd] = total - pads[a];
    }
  } else if (auto_pad == "VALID") {
    std::fill(pads.begin(), pads.end(), 0);
  }

  const int64_t K = kernel_shape[k_idx];
  Ints pieces(static_cast<size_t>(K / MAX_K), MAX_K);
  if (K % MAX_K != 0) pieces.push_back(K % MAX_K);
  Ints new_pads = pads;
  new_pads[k_idx] = new_pads[k_idx + nd] = 0;
  Ints prev_pads(pads.size(), 0);
  prev_pads[k_idx] = pads[k_idx];
  prev_pads[k_idx + nd] = pads[k_idx + nd];
  const int64_t P = prev_pads[k_idx] + prev_pads[k_idx + nd];
  const int64_t L = (*in_shape)[2 + k_idx] + P;
  if (L < K) return {};
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight || weight->shape().size() != nd + 2 || weight->shape()[2 + k_idx] != K) return {};

  Graph g(ir);
  std::string source = conv->input(0);
  if (P != 0) {
    Ints pad_list(2 * (nd + 2), 0);
    for (size_t a = 0; a < nd; ++a) {
      pad_list[2 + a] = prev_pads[a];
      pad_list[nd + 4 + a] = prev_pads[nd + a];
    }
    // Before opset 11 a Pad takes its amounts as an attribute.
    source = ir.opset >= 11
                 ? g.op("Pad", {source, pad_list}).name
                 : g.op("Pad", {source}, {}, std::nullopt, std::nullopt, {{"pads", AttrValue(pad_list)}}).name;
    copy_par_with_zero(quant_tab, source, conv->input(0));  // the pads are zeros
  }
  std::string sum;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int64_t start = MAX_K * static_cast<int64_t>(i), k_i = pieces[i];
    const Ints starts = {start}, ends = {start + L - K + k_i}, axes = {static_cast<int64_t>(2 + k_idx)};
    // Before opset 10 a Slice takes its bounds as attributes, with unit steps.
    const std::string window =
        ir.opset >= 10 ? g.op("Slice", {source, starts, ends, axes, Ints{1}}).name
                       : g.op("Slice", {source}, {}, std::nullopt, std::nullopt,
                              {{"axes", AttrValue(axes)}, {"ends", AttrValue(ends)}, {"starts", AttrValue(starts)}})
                             .name;
    Ints new_kernel = kernel_shape;
    new_kernel[k_idx] = k_i;
    std::vector<OpInput> inputs = {window, slice_along(*weight, 2 + k_idx, start, start + k_i)};
    if (i == 0 && conv->input_size() > 2) inputs.emplace_back(conv->input(2));
    const std::string piece = g.op("Conv", inputs, {}, std::nullopt, std::nullopt,
                                   {{"kernel_shape", AttrValue(new_kernel)},
                                    {"strides", AttrValue(strides)},
                                    {"pads", AttrValue(new_pads)},
                                    {"dilations", AttrValue(dilations)},
                                    {"group", AttrValue(group)}})
                                  .name;
    sum = i == 0 ? piece : g.op("Add", {sum, piece}).name;
  }
  g.nodes.back()->set_output(0, conv->output(0));
  RuleResult res;
  res.nodes_rm = {conv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
