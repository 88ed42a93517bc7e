// Five-dimensional nodes in forms the NPU runs, which takes 4-D tensors: a 3-D
// GlobalAveragePool as a 2-D one over a re-laid plane, a 3-D AveragePool as a depthwise
// 3-D Conv, and a 3-D ConvTranspose with the depth folded into the channels.
#include <algorithm>
#include <cmath>

#include "api/rules/conv/conv_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

bool all_equal(const Ints& v, int64_t x) {
  return std::all_of(v.begin(), v.end(), [&](int64_t e) { return e == x; });
}

}  // namespace

// Before:  X[N,C,D,H,W] -> GlobalAveragePool -> Y[N,C,1,1,1]
// After:   X -> Reshape([N, C, H*th, W*tw]) -> GlobalAveragePool -> Reshape(Y's shape) -> Y
// with th * tw = D, tw the smallest divisor of D from its integer square root up. A mean
// depends only on the set of each channel's values.
RuleResult _p_convert_3d_global_avgpool_to_2d_global_avgpool(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* avgpool = nodes[0];
  const std::optional<IntShape> input_shape = positive_ishape(ir, avgpool->input(0), 5);
  const std::optional<IntShape> output_shape = known_ishape(ir, avgpool->output(0));
  if (!input_shape || !output_shape) return {};
  const int64_t Di = (*input_shape)[2];
  int64_t temp_w = static_cast<int64_t>(std::sqrt(static_cast<double>(Di)));
  while (Di % temp_w != 0) ++temp_w;
  const int64_t temp_h = Di / temp_w;
  const Ints shape1 = {(*input_shape)[0], (*input_shape)[1], (*input_shape)[3] * temp_h,
                       (*input_shape)[4] * temp_w};

  Graph g(ir);
  const std::string rs_ = g.op("Reshape", {avgpool->input(0), shape1}).name;
  const std::string pool_ = g.op("GlobalAveragePool", {rs_}, {}, std::nullopt, avgpool->name() + "_2d").name;
  g.op("Reshape", {pool_, *output_shape}, OpOutputs::of(avgpool->output(0)));
  RuleResult res;
  res.nodes_rm = {avgpool};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,D,H,W] -> AveragePool(k [kd,kh,kw], pads, strides) -> Y
// After:   X -> Conv(weight [C,1,kd,kh,kw] of 1/(kd*kh*kw), group C, same geometry) -> Y
// Pad cells count in the Conv's divisor, and a Conv rounds its output size down: a padded
// pool must count them, and ceil_mode is taken only where no window is partial.
RuleResult _p_convert_3d_avgpool_to_3d_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* avgpool = nodes[0];
  const std::optional<Shape> input_shape_any = known_shape(ir, avgpool->input(0));
  if (!input_shape_any || !known_shape(ir, avgpool->output(0))) return {};
  const std::string auto_pad = attr_str(ir, *avgpool, "auto_pad").value_or("NOTSET");
  const int64_t ceil_mode = attr_int(ir, *avgpool, "ceil_mode", 0);
  const int64_t count_include_pad = attr_int(ir, *avgpool, "count_include_pad", 0);
  const Ints kernel_shape = attr_ints(ir, *avgpool, "kernel_shape");
  const Ints pads = attr_ints(ir, *avgpool, "pads");
  const Ints strides = attr_ints(ir, *avgpool, "strides");
  if (input_shape_any->size() != 5) return {};
  const std::optional<IntShape> input_shape = positive_ishape(ir, avgpool->input(0), 5);
  if (!input_shape) return {};
  if (kernel_shape.size() != 3 || pads.size() != 6 || strides.size() != 3) return {};
  if (std::any_of(kernel_shape.begin(), kernel_shape.end(), [](int64_t k) { return k < 1; })) return {};
  if (std::any_of(strides.begin(), strides.end(), [](int64_t s) { return s < 1; })) return {};
  if (count_include_pad == 0 && !all_equal(pads, 0)) return {};
  // The Conv carries explicit pads and no dilation, as the 2-D rule requires.
  if (auto_pad != "NOTSET") return {};
  if (!all_equal(attr_ints(ir, *avgpool, "dilations"), 1)) return {};
  // A window longer than the padded input: the pool still averages what it holds, a Conv
  // refuses the input.
  for (size_t a = 0; a < 3; ++a)
    if ((*input_shape)[a + 2] + pads[a] + pads[a + 3] < kernel_shape[a]) return {};
  if (ceil_mode == 1)
    for (size_t a = 0; a < 3; ++a)
      if (((*input_shape)[a + 2] + pads[a] + pads[a + 3] - kernel_shape[a]) % strides[a] != 0) return {};

  return avgpool_as_depthwise_conv(ir, avgpool, (*input_shape)[1], kernel_shape, pads, strides, "_2_3d_dw_conv");
}

// Before:  X[N,Ci,Di,Hi,Wi] -> ConvTranspose(W[Ci,Co,Kd,Kh,Kw], B, group 1) -> Y[N,Co,Do,Ho,Wo]
// After:   X -> Reshape([N, Ci*Di, Hi, Wi]) -> ConvTranspose(W'[Ci*Di, Co*Do, Kh, Kw], B
//          repeated Do times) -> Reshape(Y's shape) -> Y
// Input depth d and tap k reach output depth d*stride - pad + k, so block (ci*Di + d,
// co*Do + o) of W' is tap o - d*stride + pad of W[ci, co] where that tap exists.
RuleResult _p_convert_3dconvtranspose_to_2dconvtranspose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv_transpose = nodes[0];
  if (conv_transpose->input_size() < 2) return {};
  const std::optional<IntShape> weight_shape = known_ishape(ir, conv_transpose->input(1));
  if (!weight_shape) return {};
  const std::optional<IntShape> input_shape = known_ishape(ir, conv_transpose->input(0));
  const std::optional<IntShape> output_shape = known_ishape(ir, conv_transpose->output(0));
  if (!input_shape || !output_shape) return {};
  // Every later step reads all three as 5-D.
  if (weight_shape->size() != 5 || input_shape->size() != 5 || output_shape->size() != 5) return {};
  const Ints strides = attr_ints(ir, *conv_transpose, "strides");
  const std::string auto_pad = attr_str(ir, *conv_transpose, "auto_pad").value_or("NOTSET");
  const Ints dilations = attr_ints(ir, *conv_transpose, "dilations");
  const int64_t group = attr_int(ir, *conv_transpose, "group", 1);
  const Ints kernel_shape = attr_ints(ir, *conv_transpose, "kernel_shape");
  const Ints pads = attr_ints(ir, *conv_transpose, "pads");
  if (group != 1) return {};
  const std::optional<Tensor> weight = ir.get_const(conv_transpose->input(1));
  if (!weight) return {};
  std::optional<Tensor> bias;
  if (conv_transpose->input_size() > 2) {
    bias = ir.get_const(conv_transpose->input(2));
    if (!bias) return {};
  }
  if (strides.size() != 3 || dilations.size() != 3 || kernel_shape.size() != 3 || pads.size() != 6) return {};
  // The depth taps are placed by the explicit begin pad at unit dilation, and the 2-D node
  // gets no output padding: other depth geometry would give other values or sizes.
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return {};
  if (dilations[0] != 1) return {};
  if (!all_equal(attr_ints(ir, *conv_transpose, "output_padding"), 0)) return {};
  if (!ir.get_attr(*conv_transpose, "output_shape", false).is_none()) return {};
  const int64_t N = (*input_shape)[0], Ci = (*input_shape)[1], Di = (*input_shape)[2];
  const int64_t Co = (*output_shape)[1], Do = (*output_shape)[2];
  const int64_t Kd = (*weight_shape)[2], Kh = (*weight_shape)[3], Kw = (*weight_shape)[4];
  if ((*weight_shape)[0] != Ci || (*weight_shape)[1] != Co) return {};
  // The 2-D weight's zero blocks multiply every depth slice: an infinity a constant feeds
  // into the data would make NaN of the output depths that never take its slice.
  if (!no_non_finite_const_reaches(ir, conv_transpose->input(0))) return {};
  const int64_t depth_pad = auto_pad == "VALID" ? 0 : pads[0];
  // The folded weight's zero blocks meet every input depth slice: 0·inf would spread an
  // infinity a constant puts into the data as NaN.
  if (!no_non_finite_const_reaches(ir, conv_transpose->input(0))) return {};

  // The folded weight pairs every input depth with every output depth.
  if (!fits_a_run({Ci, Di, Co, Do, Kh, Kw})) return {};
  const std::vector<double> w = FoldValues::of(*weight).v;
  const size_t plane = static_cast<size_t>(Kh * Kw);
  std::vector<double> new_weight(static_cast<size_t>(Ci * Di * Co * Do) * plane, 0.0);
  for (int64_t ci = 0; ci < Ci; ++ci)
    for (int64_t co = 0; co < Co; ++co)
      for (int64_t di = 0; di < Di; ++di)
        for (int64_t o = 0; o < Do; ++o) {
          const int64_t kernel_idx = o - di * strides[0] + depth_pad;
          if (kernel_idx < 0 || kernel_idx >= Kd) continue;
          const size_t src = static_cast<size_t>((ci * Co + co) * Kd + kernel_idx) * plane;
          const size_t dst = static_cast<size_t>((ci * Di + di) * Co * Do + co * Do + o) * plane;
          for (size_t p = 0; p < plane; ++p) new_weight[dst + p] = w[src + p];
        }
  // One bias entry per output channel, repeated for its depth slices; its type kept.
  const FoldValues b = bias ? FoldValues::of(*bias) : FoldValues::filled({Co}, weight->dtype(), 0.0);
  if (b.size() != static_cast<size_t>(Co)) return {};
  FoldValues new_bias{{}, {Co * Do}, b.dtype};
  for (double v : b.v) new_bias.v.insert(new_bias.v.end(), static_cast<size_t>(Do), v);

  const Ints reshape_1_shape = {N, Ci * Di, (*input_shape)[3], (*input_shape)[4]};
  Graph g(ir);
  const std::string rs1_ = g.op("Reshape", {conv_transpose->input(0), reshape_1_shape}).name;
  const std::string conv_ =
      g.op("ConvTranspose", {rs1_, utils_num::from_doubles(new_weight, {Ci * Di, Co * Do, Kh, Kw}, weight->dtype()), new_bias.tensor()}, {},
           conv_transpose->output(0), conv_transpose->name() + "_to2dconvtranspose",
           {{"auto_pad", AttrValue(auto_pad)},
            {"dilations", AttrValue(Ints{dilations[1], dilations[2]})},
            {"group", AttrValue(int64_t{1})},
            {"kernel_shape", AttrValue(Ints{kernel_shape[1], kernel_shape[2]})},
            {"pads", auto_pad == "NOTSET" ? AttrValue(Ints{pads[1], pads[2], pads[4], pads[5]}) : AttrValue()},
            {"strides", AttrValue(Ints{strides[1], strides[2]})}})
          .name;
  g.op("Reshape", {conv_, Tensor({5}, *output_shape)}, OpOutputs::of(conv_transpose->output(0)));
  RuleResult res;
  res.nodes_rm = {conv_transpose};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
