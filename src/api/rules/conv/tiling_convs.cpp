// Convolutions cut into pieces the NPU's compiler accepts: input channels split to fit the
// filter buffer, long depthwise kernels split into two bands, and a one-to-two grouped
// convolution before an activation split into two depthwise ones.
#include <cmath>

#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

// The recorded sizes of a 4-D tensor; nullopt when unknown or of another rank.
std::optional<IntShape> shape4(const IRGraph& ir, const std::string& name) {
  std::optional<IntShape> s = known_ishape(ir, name);
  if (!s || s->size() != 4) return std::nullopt;
  return s;
}

bool all_ones(const Ints& v) {
  for (int64_t x : v)
    if (x != 1) return false;
  return true;
}

bool all_zeros(const Ints& v) {
  for (int64_t x : v)
    if (x != 0) return false;
  return true;
}

// Pieces that carry explicit pads only: a SAME padding would be lost on them.
bool explicit_padding(const IRGraph& ir, const NodeProto& conv) {
  const std::string auto_pad = attr_str(ir, conv, "auto_pad").value_or("NOTSET");
  return auto_pad == "NOTSET" || auto_pad == "VALID";
}

// A Split of `x` into pieces of `sizes` along `axis`: the sizes are an input from opset 13
// on, an attribute before.
OpResult split_node(Graph& g, const IRGraph& ir, const std::string& x, const Ints& sizes, int64_t axis) {
  OpAttrs attrs = {{"axis", AttrValue(axis)}};
  std::vector<OpInput> inputs = {x};
  if (ir.opset >= 13)
    inputs.emplace_back(sizes);
  else
    attrs.emplace_back("split", AttrValue(sizes));
  return g.op("Split", inputs, OpOutputs::n(static_cast<int64_t>(sizes.size())), std::nullopt, std::nullopt, attrs);
}

}  // namespace

std::pair<bool, std::vector<int64_t>> _judge_filter_limit(int64_t CI, int64_t KH, int64_t KW, int64_t dtype_bytes,
                                                          const std::string& npu_target,
                                                          const std::string& sperate_type) {
  if (sperate_type != "auto")
    VEXOLog::e(pytext::format("filter limit tiling: sperate_type {} is not supported, only 'auto'",
                              {pytext::repr(sperate_type)}));
  // The bus width sets the channel granule the compiler loads the filter in.
  const int64_t n_busbits = npu_target == "lite" || npu_target == "w1" || npu_target == "w2" ? 64 : 128;
  const int64_t ci_align = n_busbits / 8;
  int64_t upper_boundary = 0;
  if (npu_target == "lite")
    upper_boundary = 28672;
  else if (npu_target == "v2")
    upper_boundary = 22528;
  else if (npu_target == "t3" || npu_target == "t4" || npu_target == "f2" || npu_target == "f3" ||
           npu_target == "w1" || npu_target == "w2")
    upper_boundary = 14336;
  else {
    VEXOLog::w(pytext::format("filter limit tiling failed, platform-[{}] not valid", {npu_target}));
    return {false, {}};
  }
  const auto aligned = static_cast<int64_t>(std::ceil(static_cast<double>(CI) / static_cast<double>(ci_align))) *
                       ci_align;
  if (aligned * KH * KW * dtype_bytes <= upper_boundary) return {false, {}};
  const int64_t CI_allow =
      static_cast<int64_t>(std::floor(static_cast<double>(upper_boundary) / static_cast<double>(KH) /
                                      static_cast<double>(KW) / static_cast<double>(dtype_bytes) /
                                      static_cast<double>(ci_align))) *
      ci_align;
  if (CI_allow == 0) return {true, {}};
  const auto filter_number_need =
      static_cast<int64_t>(std::ceil(static_cast<double>(CI) / static_cast<double>(CI_allow)));
  std::vector<int64_t> new_CI_list;
  if (CI % (filter_number_need * ci_align) == 0) {
    new_CI_list.assign(static_cast<size_t>(filter_number_need), CI / filter_number_need);
  } else {
    new_CI_list.assign(static_cast<size_t>(filter_number_need - 1), CI_allow);
    new_CI_list.push_back(CI - CI_allow * (filter_number_need - 1));
  }
  return {true, new_CI_list};
}

// Before:  X[N,CI,H,W] -> Conv(W[CO,CI,kh,kw], B) -> Y        (filter over the target's buffer)
// After:   X -> Split(axis 1, c0, c1, ...) -> Conv_tile0(W[:, 0:c0], B) ─┐
//                                          -> Conv_tile1(W[:, c0:c0+c1]) ─ Add ─ ... -> Y
// A ConvTranspose is cut the same way along axis 0 of its weight [CI, CO, kh, kw].
RuleResult _p_tiling_conv_channelin(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* conv_op = nodes[0];
  const std::string conv_in_tensor = conv_op->input(0);
  const AttrValue group = ir.get_attr(*conv_op, "group");
  if (!group.is_none() && group.as_int() != 1 && group.as_int() != 0) return {};
  if (quant_tab.count(conv_in_tensor)) return {};
  const std::optional<IntShape> conv_in_shape = shape4(ir, conv_in_tensor);
  if (!conv_in_shape) return {};
  if (conv_op->input_size() < 2) return {};
  const std::string weight_name = conv_op->input(1);
  if (!ir.consts.count(weight_name)) return {};
  const std::optional<IntShape> weight_shape = known_ishape(ir, weight_name);
  if (!weight_shape || weight_shape->size() != 4) return {};
  // The pieces carry only explicit geometry: a SAME padding, an output_padding or an
  // output_shape would be dropped from them.
  if (!explicit_padding(ir, *conv_op)) return {};
  if (conv_op->op_type() == "ConvTranspose") {
    if (!all_zeros(attr_ints(ir, *conv_op, "output_padding"))) return {};
    if (!ir.get_attr(*conv_op, "output_shape", false).is_none()) return {};
  }
  const bool has_bias = conv_op->input_size() == 3;
  const Ints dilations = attr_ints(ir, *conv_op, "dilations");
  if (dilations.size() != 2) return {};
  const int64_t CI = (*conv_in_shape)[1];
  const int64_t KH = ((*weight_shape)[2] - 1) * dilations[0] + 1;
  const int64_t KW = ((*weight_shape)[3] - 1) * dilations[1] + 1;
  const auto [limit_status, new_CI_list] = _judge_filter_limit(CI, KH, KW, 2, ir.npu_target);
  if (!limit_status || new_CI_list.empty()) return {};

  const std::optional<Tensor> weight = ir.get_const(weight_name);
  const size_t ci_axis = conv_op->op_type() == "Conv" ? 1 : 0;
  const OpAttrs attrs = {{"kernel_shape", ir.get_attr(*conv_op, "kernel_shape")},
                         {"dilations", AttrValue(dilations)},
                         {"strides", ir.get_attr(*conv_op, "strides")},
                         {"pads", ir.get_attr(*conv_op, "pads")}};
  Graph g(ir);
  const size_t n = new_CI_list.size();
  const OpResult splits_ = split_node(g, ir, conv_in_tensor, new_CI_list, 1);
  std::vector<std::string> tensor_internal;
  int64_t init_index = 0;
  bool bias_need = has_bias;
  for (size_t i = 0; i < n; ++i) {
    const int64_t _s_CI = new_CI_list[i];
    std::vector<OpInput> _f_conv_in = {splits_.names[i],
                                       slice_along(*weight, ci_axis, init_index, init_index + _s_CI)};
    if (bias_need) _f_conv_in.emplace_back(conv_op->input(2));  // only piece 0 adds the bias
    const std::string suffix = "_tile" + std::to_string(i);
    tensor_internal.push_back(
        g.op(conv_op->op_type(), _f_conv_in, {}, conv_op->output(0) + suffix, conv_op->name() + suffix, attrs).name);
    init_index += _s_CI;
    bias_need = false;
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    const std::vector<OpInput> add_in =
        tensor_internal.size() == n ? std::vector<OpInput>{tensor_internal[i], tensor_internal[i + 1]}
                                    : std::vector<OpInput>{tensor_internal[i + 1], tensor_internal.back()};
    tensor_internal.push_back(g.op("Add", add_in).name);
  }
  g.nodes.back()->set_output(0, conv_op->output(0));
  RuleResult res;
  res.nodes_rm = {conv_op};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,L,W] -> Conv(depthwise, kernel L x S, S < L < 2S, L > 8 >= S) -> Y[N,C,1,W']
// After:   X -> Split(axis 2, [S, L-S]) -> Conv_0(rows 0..S-1, B/2) ─ Add -> Y
//                                       -> Conv_1(rows S..L-1, B/2) ─┘
// (the same across the width when the kernel is the wider one). The compiler's depthwise
// kernels are at most 8 on a side; the kernel spans the input along the cut, so each band
// sees exactly its own rows.
RuleResult _p_tiling_depthwise_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv = nodes[0];
  const std::optional<IntShape> in_shape = shape4(ir, conv->input(0));
  if (!in_shape) return {};
  if (conv->input_size() < 2) return {};
  const std::optional<IntShape> w_shape = known_ishape(ir, conv->input(1));
  if (!w_shape || w_shape->size() != 4) return {};
  const int64_t kh = (*w_shape)[2], kw = (*w_shape)[3];
  if ((kh > 8) == (kw > 8)) return {};
  if ((*w_shape)[1] != 1) return {};
  if (attr_ints(ir, *conv, "dilations") != Ints{1, 1} || attr_ints(ir, *conv, "pads") != Ints{0, 0, 0, 0} ||
      attr_ints(ir, *conv, "strides") != Ints{1, 1})
    return {};
  const bool tile_h = kh > kw;
  const int64_t l = tile_h ? kh : kw, s = tile_h ? kw : kh;
  if ((*in_shape)[tile_h ? 2 : 3] != l) return {};
  if (l / s != 1) return {};
  if (conv->input_size() < 3) return {};
  if (!ir.consts.count(conv->input(1))) return {};
  if (!ir.consts.count(conv->input(2))) return {};
  // The bands take the Conv's group as their own: only a true depthwise Conv (one filter
  // per input channel) fits both bands' inputs.
  const int64_t group = ir.get_attr(*conv, "group").as_int();
  if (group != (*in_shape)[1] || group != (*w_shape)[0]) return {};
  if (!explicit_padding(ir, *conv)) return {};

  const Ints band_sizes = {s, l - s};
  const Tensor weight = *ir.get_const(conv->input(1));
  const Tensor bias = *ir.get_const(conv->input(2));
  const size_t axis = tile_h ? 2 : 3;
  const Tensor bands[2] = {slice_along(weight, axis, 0, s), slice_along(weight, axis, s, l)};
  auto half_bias = [&bias] {
    FoldValues b = FoldValues::of(bias);
    for (double& v : b.v) v = fold_round(b.dtype, v / 2);
    return b.tensor();
  };
  Graph g(ir);
  const OpResult split = split_node(g, ir, conv->input(0), band_sizes, static_cast<int64_t>(axis));
  std::vector<OpInput> band_out;
  for (size_t i = 0; i < 2; ++i) {
    const Tensor::Shape& bs = bands[i].shape();
    band_out.emplace_back(g.op("Conv", {split.names[i], bands[i], half_bias()}, {}, std::nullopt,
                               conv->name() + "_" + std::to_string(i),
                               {{"auto_pad", AttrValue("NOTSET")},
                                {"strides", AttrValue(Ints{1, 1})},
                                {"kernel_shape", AttrValue(Ints{bs[2], bs[3]})},
                                {"pads", AttrValue(Ints{0, 0, 0, 0})},
                                {"group", AttrValue(bs[0])}})
                              .name);
  }
  g.op("Add", band_out, OpOutputs::of(conv->output(0)));
  RuleResult res;
  res.nodes_rm = {conv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,...] -> Conv(group C, 2C filters) -> exSelfGate -> Conv(W2[M,2C,...]) -> Y
// After:   X -> Conv_1(filters 0,2,4,...) ─ Concat(axis 1) -> exSelfGate -> Conv(W2') -> Y
//          X -> Conv_2(filters 1,3,5,...) ─┘
// W2' holds W2's input columns 0,2,4,...,1,3,5,... to match the channels' new order; it is
// a new constant, so another reader of W2 or a second shape set's run sees W2 unchanged.
RuleResult _p_tiling_group_conv_act(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* gconv = nodes[0];
  NodeProto* conv2 = nodes.back();
  const std::optional<IntShape> g_in_shape = known_ishape(ir, gconv->input(0));
  const std::optional<IntShape> g_out_shape = known_ishape(ir, gconv->output(0));
  if (!g_in_shape || !g_out_shape) return {};
  if (g_in_shape->size() < 4) return {};
  if (g_out_shape->size() < 2 || (*g_out_shape)[1] != 2 * (*g_in_shape)[1]) return {};
  const int64_t group = ir.get_attr(*gconv, "group").as_int();
  if (group != (*g_in_shape)[1]) return {};
  if (gconv->input_size() < 2 || conv2->input_size() < 2) return {};
  const std::optional<Tensor> g_weight = ir.get_const(gconv->input(1));
  if (!g_weight) return {};
  std::optional<Tensor> g_bias;
  if (gconv->input_size() > 2) {
    g_bias = ir.get_const(gconv->input(2));
    if (!g_bias) return {};
  }
  const std::string w2_name = conv2->input(1);
  const std::optional<Tensor> conv_weight = ir.get_const(w2_name);
  if (!conv_weight) return {};
  // The new Convs carry neither dilations nor a SAME padding, and the column order below
  // holds only for a second Conv that reads all 2C channels, alone, from an activation that
  // reads the first Conv alone.
  if (!all_ones(attr_ints(ir, *gconv, "dilations")) || !explicit_padding(ir, *gconv)) return {};
  if (ir.get_attr(*conv2, "group").as_int() != 1) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  if (read_elsewhere(ir, w2_name, conv2, conv2->name()) || is_model_output(ir, w2_name)) return {};
  if (conv_weight->ndim() < 2 || conv_weight->shape()[1] != (*g_out_shape)[1]) return {};

  const int64_t rows = g_weight->shape()[0];
  std::vector<OpInput> inputs1 = {gconv->input(0), slice_along(*g_weight, 0, 0, rows, 2)};
  std::vector<OpInput> inputs2 = {gconv->input(0), slice_along(*g_weight, 0, 1, rows, 2)};
  if (g_bias) {
    const int64_t nb = g_bias->shape()[0];
    inputs1.emplace_back(slice_along(*g_bias, 0, 0, nb, 2));
    inputs2.emplace_back(slice_along(*g_bias, 0, 1, nb, 2));
  }
  const OpAttrs attrs = {{"auto_pad", AttrValue("NOTSET")},
                         {"strides", ir.get_attr(*gconv, "strides")},
                         {"kernel_shape", ir.get_attr(*gconv, "kernel_shape")},
                         {"pads", ir.get_attr(*gconv, "pads")},
                         {"group", AttrValue(group)}};
  Graph g(ir);
  const std::string gconv1_ =
      g.op("Conv", inputs1, {}, gconv->input(0) + "_1", gconv->name() + "_1", attrs).name;
  const std::string gconv2_ =
      g.op("Conv", inputs2, {}, gconv->input(0) + "_2", gconv->name() + "_2", attrs).name;
  g.op("Concat", {gconv1_, gconv2_}, OpOutputs::of(gconv->output(0)), std::nullopt, std::nullopt,
       {{"axis", AttrValue(int64_t{1})}});
  const int64_t cols = conv_weight->shape()[1];
  const Tensor new_weight =
      concat_along(slice_along(*conv_weight, 1, 0, cols, 2), slice_along(*conv_weight, 1, 1, cols, 2), 1);
  // Per-output-channel ranges are unchanged by a column permutation: the record travels.
  const std::string w2_new = new_const_name(ir, w2_name, "_perm");
  ir.set_const(w2_new, new_weight);
  copy_par(quant_tab, w2_new, w2_name);
  conv2->set_input(1, w2_new);
  RuleResult res;
  res.nodes_rm = {gconv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
