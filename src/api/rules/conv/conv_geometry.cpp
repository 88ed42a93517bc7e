// Convolution geometry brought within the NPU's limits: pads of 16 and more moved into a
// Pad node, a stride above 7 split between the Conv and a selecting 1x1 depthwise Conv.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

constexpr int64_t MAX_CONV_PAD = 16;  // the convolution unit takes pads below this

// Each stride halved while it is even and above `conv_max_stride`; false at the first
// whose odd part stays above it.
bool tiling_stride(const Ints& old_stride, Ints& new_stride, int64_t conv_max_stride) {
  for (int64_t src_s : old_stride) {
    int64_t tiling_s = src_s;
    while (tiling_s % 2 == 0 && tiling_s > conv_max_stride) tiling_s /= 2;
    if (tiling_s > conv_max_stride) return false;
    new_stride.push_back(tiling_s);
  }
  return true;
}

}  // namespace

// Before:  X[N,C,H,W] -> Conv(pads with an entry >= 16) -> Y
// After:   X -> Pad([0, 0, t, l, 0, 0, b, r]) -> Conv(auto_pad VALID, no pads) -> Y
// The Conv is edited in place, so it stays out of both lists.
RuleResult _p_convert_conv_to_pad_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* conv = nodes[0];
  const std::optional<Shape> i_shape = known_shape(ir, conv->input(0));
  if (!i_shape || i_shape->size() != 4) return {};
  const Ints pads = attr_ints(ir, *conv, "pads");
  if (pads.size() != 4) return {};
  if (std::none_of(pads.begin(), pads.end(), [](int64_t p) { return p >= MAX_CONV_PAD; })) return {};

  Graph g(ir);
  const Ints pad_amounts = {0, 0, pads[0], pads[1], 0, 0, pads[2], pads[3]};
  // Before opset 11 a Pad takes its amounts as an attribute.
  const std::string pad_out = ir.opset >= 11
                                  ? g.op("Pad", {conv->input(0), pad_amounts}).name
                                  : g.op("Pad", {conv->input(0)}, {}, std::nullopt, std::nullopt,
                                         {{"pads", AttrValue(pad_amounts)}})
                                        .name;
  // The padded tensor holds zeros beside the data: its range takes 0 in.
  copy_par_with_zero(quant_tab, pad_out, conv->input(0));
  // Through the graph, so a run per shape set can restore the node.
  ir.set_input(*conv, 0, pad_out);
  ir.remove_attr(*conv, "pads");
  ir.set_attr(*conv, "auto_pad", AttrValue("VALID"));
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,H,W] -> Conv(stride s > 7 on an axis) -> Y[N,CO,...]
// After:   X -> Conv_split(stride s1 = s / 2^k <= 7) -> Conv_select(1x1 ones, group CO,
//          stride s / s1) -> Y
// With explicit pads the split Conv's samples at multiples of s1 include those at multiples
// of s, which the select Conv keeps. A SAME padding depends on the stride, so it stays.
RuleResult _p_convert_large_stride_conv_to_two_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  const int64_t conv_max_stride = 7;
  NodeProto* conv = nodes[0];
  const Ints strides = attr_ints(ir, *conv, "strides");
  const std::optional<Shape> input_shape = known_shape(ir, conv->input(0));
  const std::optional<Shape> output_shape = known_shape(ir, conv->output(0));
  if (!input_shape || !output_shape) return {};
  if (input_shape->size() != 4) return {};
  if (strides.size() != 2) return {};
  if (strides[0] <= conv_max_stride && strides[1] <= conv_max_stride) return {};
  Ints new_stride;
  if (!tiling_stride(strides, new_stride, conv_max_stride)) return {};
  const std::string auto_pad = attr_str(ir, *conv, "auto_pad").value_or("NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return {};
  // The select Conv's weight has one filter per output channel.
  if (output_shape->size() < 2 || !std::holds_alternative<int64_t>((*output_shape)[1])) return {};
  const int64_t c_o = std::get<int64_t>((*output_shape)[1]);
  if (c_o < 1) return {};

  const Ints select_stride = {strides[0] / new_stride[0], strides[1] / new_stride[1]};
  std::vector<OpInput> conv_inp = {conv->input(0), conv->input(1)};
  if (conv->input_size() > 2) conv_inp.emplace_back(conv->input(2));
  Graph g(ir);
  const std::string split_out = g.op("Conv", conv_inp, {}, conv->input(0), conv->name() + "_split",
                                     {{"auto_pad", AttrValue(auto_pad)},
                                      {"dilations", ir.get_attr(*conv, "dilations")},
                                      {"group", ir.get_attr(*conv, "group")},
                                      {"kernel_shape", ir.get_attr(*conv, "kernel_shape")},
                                      {"pads", ir.get_attr(*conv, "pads", false)},
                                      {"strides", AttrValue(new_stride)}})
                                    .name;
  const Tensor ones = weight_like(ir, conv->input(0), {c_o, 1, 1, 1}, std::vector<double>(static_cast<size_t>(c_o), 1.0));
  g.op("Conv", {split_out, ones}, OpOutputs::of(conv->output(0)), std::nullopt, conv->name() + "_select",
       {{"group", AttrValue(c_o)}, {"kernel_shape", AttrValue(Ints{1, 1})}, {"strides", AttrValue(select_stride)}});
  RuleResult res;
  res.nodes_rm = {conv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
