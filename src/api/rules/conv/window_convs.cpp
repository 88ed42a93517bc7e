// Sliding windows and tilings built from data movement around a convolution, folded into
// the convolution itself.
#include <algorithm>
#include <set>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X -> Pad(zeros on H or W) -> Gather(K shifted windows on that axis)
//            -> Reshape(windows into channels, c·K + k) -> Conv(kh x kw) -> Y
// After:   X -> Conv(kernel K-1 taps longer on that axis, pads the windows implied) -> Y
RuleResult _p_fuse_pad_gather_rs_conv_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* pad = nodes[0];
  NodeProto* gather = nodes[1];
  NodeProto* rs = nodes[2];
  NodeProto* conv = nodes[3];
  const std::optional<IntShape> pad_in_shape = known_ishape(ir, pad->input(0));
  const std::optional<IntShape> gather_in_shape = known_ishape(ir, gather->input(0));
  const std::optional<IntShape> rs_in_shape = known_ishape(ir, rs->input(0));
  const std::optional<IntShape> conv_in_shape = known_ishape(ir, conv->input(0));
  for (const auto* s : {&pad_in_shape, &gather_in_shape, &rs_in_shape, &conv_in_shape})
    if (!*s || (*s)->size() != 4) return {};
  // Amounts as an attribute (the old Pad form) are not read; an axes input places them.
  const std::optional<std::vector<int64_t>> amounts = pad_amounts(ir, *pad, 4);
  if (!amounts) return {};
  const std::vector<int64_t>& pad_pads = *amounts;
  for (int64_t p : pad_pads)
    if (p < 0) return {};
  if (attr_str(ir, *pad, "mode").value_or("constant") != "constant") return {};
  // A fill value computed at run time has no value here (the graph service would give the
  // default for it).
  if (pad->input_size() > 2 && !pad->input(2).empty() && !ir.consts.count(pad->input(2))) return {};
  const std::optional<Tensor> pad_value = ir.get_const_optional(*pad, 2);
  if (!pad_value) return {};
  for (double v : FoldValues::of(*pad_value).v)
    if (v != 0) return {};
  std::set<size_t> pad_dims;
  for (size_t i = 0; i < 8; ++i)
    if (pad_pads[i] != 0) pad_dims.insert(i % 4);
  if (pad_dims.size() != 1) return {};
  const size_t pad_dim = *pad_dims.begin();
  if (pad_dim != 2 && pad_dim != 3) return {};
  const size_t axis = pad_dim - 2;  // index into the Conv's spatial lists
  const std::vector<int64_t> dilations = attr_ints(ir, *conv, "dilations");
  if (dilations.size() > axis && dilations[axis] != 1) return {};
  std::vector<int64_t> conv_pads = attr_ints(ir, *conv, "pads");
  if (conv_pads.empty()) conv_pads.assign(4, 0);
  if (conv_pads.size() != 4 || conv_pads[axis] != 0 || conv_pads[axis + 2] != 0) return {};
  // The pads read here are explicit ones: an automatic padding depends on the kernel.
  if (attr_str(ir, *conv, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  if (ir.get_attr(*conv, "group").as_int() != 1) return {};
  const int64_t pad_len = (*pad_in_shape)[pad_dim];
  if (pad_len <= 0 || (*rs_in_shape)[pad_dim] % pad_len != 0) return {};
  if ((*conv_in_shape)[pad_dim] != pad_len) return {};
  const int64_t k_windows = (*rs_in_shape)[pad_dim] / pad_len;
  if (pad_dim == 3 && ((*rs_in_shape)[2] != 1 || (*conv_in_shape)[2] != 1)) return {};
  if ((*conv_in_shape)[1] != (*rs_in_shape)[1] * k_windows) return {};
  // The Reshape only moves the windows into the channels: batch and the other spatial axis
  // stay, or it would mix them with the windows.
  const size_t other_dim = pad_dim == 2 ? 3 : 2;
  if ((*conv_in_shape)[0] != (*rs_in_shape)[0] || (*conv_in_shape)[other_dim] != (*rs_in_shape)[other_dim]) return {};
  const std::optional<Tensor> gather_indices = ir.get_const(gather->input(1));
  if (!gather_indices) return {};
  if (ir.get_attr(*gather, "axis").as_int() != static_cast<int64_t>(pad_dim)) return {};

  // Which input position (or -1, a pad) each gathered position carries.
  std::vector<int64_t> pad_in_valid_indices(static_cast<size_t>(pad_pads[pad_dim]), -1);
  for (int64_t p = 0; p < pad_len; ++p) pad_in_valid_indices.push_back(p);
  pad_in_valid_indices.insert(pad_in_valid_indices.end(), static_cast<size_t>(pad_pads[pad_dim + 4]), -1);
  const int64_t n_valid = static_cast<int64_t>(pad_in_valid_indices.size());
  std::vector<int64_t> gathered;
  for (int64_t idx : const_ints(*gather_indices)) {
    if (idx < 0) idx += n_valid;
    if (idx < 0 || idx >= n_valid) return {};
    gathered.push_back(pad_in_valid_indices[static_cast<size_t>(idx)]);
  }
  const int64_t len = (*conv_in_shape)[pad_dim];
  if (gathered.empty() || static_cast<int64_t>(gathered.size()) != k_windows * len) return {};
  if (gathered[0] != 0 && gathered[0] != -1) return {};
  const auto first_zero = std::find(gathered.begin(), gathered.end(), 0);
  if (first_zero == gathered.end()) return {};
  const int64_t s0 = first_zero - gathered.begin();
  // More leading pad than K-1 would leave no end pad that keeps the output length.
  if (s0 > k_windows - 1) return {};
  // Element t of window i must read input position t + i - s0, or a zero of the Pad where
  // that lies outside the input: the windows are then the taps of one longer kernel, padded
  // by s0 in front and K-1-s0 behind.
  for (int64_t i = 0; i < k_windows; ++i)
    for (int64_t t = 0; t < len; ++t) {
      const int64_t src = t + i - s0;
      if (gathered[static_cast<size_t>(i * len + t)] != (src >= 0 && src < len ? src : -1)) return {};
    }
  const std::vector<int64_t> extra_pad = {s0, k_windows - 1 - s0};
  // A target shape fed at run time would lose its only reader with the Reshape.
  std::vector<std::string> kept = {pad->input(0)};
  for (int i = 2; i < conv->input_size(); ++i) kept.push_back(conv->input(i));
  if (leaves_graph_input_unread(ir, nodes, kept)) return {};
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight || weight->ndim() != 4 || weight->shape()[1] % k_windows != 0) return {};
  std::vector<int64_t> kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  if (kernel_shape.empty()) kernel_shape = {weight->shape()[2], weight->shape()[3]};
  if (kernel_shape.size() != 2) return {};

  const Tensor::Shape& w_shape = weight->shape();
  const int64_t m = w_shape[0], c = w_shape[1] / k_windows, kh = w_shape[2], kw = w_shape[3];
  Tensor::Shape new_w_shape = {m, c, kh, kw};
  new_w_shape[pad_dim] += k_windows - 1;
  const int64_t nh = new_w_shape[2], nw = new_w_shape[3];
  const FoldValues old_w = FoldValues::of(*weight);
  // The taps that overlap add up; the sum is rounded once, to the weight's own type.
  FoldValues new_weight = FoldValues::filled(new_w_shape, old_w.dtype, 0.0);
  for (int64_t i = 0; i < k_windows; ++i)
    for (int64_t mo = 0; mo < m; ++mo)
      for (int64_t ci = 0; ci < c; ++ci)
        for (int64_t a = 0; a < kh; ++a)
          for (int64_t b = 0; b < kw; ++b) {
            const int64_t na = pad_dim == 2 ? a + i : a, nb = pad_dim == 3 ? b + i : b;
            new_weight.v[static_cast<size_t>(((mo * c + ci) * nh + na) * nw + nb)] +=
                old_w.v[static_cast<size_t>(((mo * w_shape[1] + ci * k_windows + i) * kh + a) * kw + b)];
          }
  OpAttrs conv_attr;
  bool has_kernel = false, has_pads = false;
  for (const onnx::AttributeProto& a : conv->attribute()) {
    AttrValue v = ir.get_attr(*conv, a.name());
    if (a.name() == "kernel_shape") {
      kernel_shape[axis] += k_windows - 1;
      v = AttrValue(kernel_shape);
      has_kernel = true;
    } else if (a.name() == "pads") {
      conv_pads[axis] += extra_pad[0];
      conv_pads[axis + 2] += extra_pad[1];
      v = AttrValue(conv_pads);
      has_pads = true;
    }
    conv_attr.emplace_back(a.name(), v);
  }
  if (!has_kernel) {
    kernel_shape[axis] += k_windows - 1;
    conv_attr.emplace_back("kernel_shape", AttrValue(kernel_shape));
  }
  if (!has_pads) {
    conv_pads[axis] += extra_pad[0];
    conv_pads[axis + 2] += extra_pad[1];
    conv_attr.emplace_back("pads", AttrValue(conv_pads));
  }
  Graph g(ir);
  g.op("Conv", {pad->input(0), new_weight.tensor()}, OpOutputs::of(conv->output(0)), std::nullopt,
       conv->name() + "_1xn", conv_attr);
  for (int i = 2; i < conv->input_size(); ++i) g.nodes[0]->add_input(conv->input(i));
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,H,W] -> Reshape[N,C/r,H·r,W] -> Conv(kernel height = stride height) -> Reshape -> Y
// After:   X -> Conv(weight re-tiled to [O·r, C, kH, kW]) -> Y
// The first Reshape stacks r channels as tiles along H; a window never straddles two tiles,
// so each tile is a channel of its own.
RuleResult _p_fuse_reshape_conv_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape_1 = nodes[0];
  NodeProto* conv = nodes[1];
  NodeProto* reshape_2 = nodes[2];
  const std::optional<IntShape> in_shape = known_ishape(ir, reshape_1->input(0));
  const std::optional<IntShape> conv_in_shape = known_ishape(ir, conv->input(0));
  const std::optional<IntShape> conv_out_shape = known_ishape(ir, conv->output(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, reshape_2->output(0));
  if (!in_shape || !conv_in_shape || !conv_out_shape || !out_shape) return {};
  for (const IntShape* s : {&*in_shape, &*conv_in_shape, &*conv_out_shape, &*out_shape})
    if (s->size() != 4) return {};
  const IntShape &in = *in_shape, &cin = *conv_in_shape, &cout = *conv_out_shape, &out = *out_shape;
  const bool removeable_conv = ir.next_nodes(*conv).size() == 1 && !is_model_output(ir, conv->output(0));
  const bool w_unchange = in[3] == cin[3] && cout[3] == out[3];
  const bool n_unchange = in[0] == cin[0] && cout[0] == out[0];
  const bool non_dynamic_conv = ir.consts.count(conv->input(1)) > 0;
  if (!removeable_conv || !w_unchange || !n_unchange || !non_dynamic_conv) return {};
  const bool has_bias = conv->input_size() == 3;
  // The re-tiling reads one weight column per input channel: group 1 only.
  if (ir.get_attr(*conv, "group").as_int() != 1) return {};
  if (has_bias && !ir.consts.count(conv->input(2))) return {};
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight || weight->ndim() != 4) return {};
  std::vector<int64_t> kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  if (kernel_shape.empty()) kernel_shape = {weight->shape()[2], weight->shape()[3]};
  std::vector<int64_t> strides = attr_ints(ir, *conv, "strides");
  if (strides.empty()) strides = {1, 1};
  std::vector<int64_t> dilations = attr_ints(ir, *conv, "dilations");
  if (dilations.empty()) dilations = {1, 1};
  std::vector<int64_t> pads = attr_ints(ir, *conv, "pads");
  if (pads.empty()) pads = {0, 0, 0, 0};
  if (kernel_shape.size() != 2 || strides.size() != 2 || dilations.size() != 2 || pads.size() != 4) return {};
  if (kernel_shape[0] != strides[0] || dilations[0] != 1 || pads[0] != 0 || pads[2] != 0) return {};
  if (kernel_shape[0] <= 0 || in[2] % kernel_shape[0] != 0) return {};
  if (cin[2] <= 0 || cout[2] <= 0) return {};
  if (static_cast<double>(in[2]) / static_cast<double>(cin[2]) !=
      static_cast<double>(out[2]) / static_cast<double>(cout[2]))
    return {};
  if (cin[1] <= 0 || in[1] % cin[1] != 0 || in[1] < cin[1]) return {};
  const int64_t up_rate = in[1] / cin[1];
  const Tensor::Shape& w_shape = weight->shape();
  if (w_shape[0] != cout[1] || w_shape[1] != cin[1] || out[1] != cout[1] * up_rate) return {};
  std::optional<Tensor> bias;
  if (has_bias) {
    bias = ir.get_const(conv->input(2));
    if (!bias || bias->numel() != cout[1]) return {};
  }

  const int64_t kh = kernel_shape[0], kw = kernel_shape[1];
  if (w_shape[2] != kh || w_shape[3] != kw) return {};
  const bool removeable_reshape_1 =
      ir.next_nodes(*reshape_1).size() == 1 && !is_model_output(ir, reshape_1->output(0));
  // A target shape fed at run time would lose its only reader with either Reshape.
  const Nodes removed = removeable_reshape_1 ? nodes : Nodes{conv, reshape_2};
  if (leaves_graph_input_unread(ir, removed, {reshape_1->input(0), conv->input(1)})) return {};
  // Each new output channel meets the other tiles' channels through zero weights: 0·inf
  // would spread an infinity a constant puts into the data as NaN.
  if (!no_non_finite_const_reaches(ir, reshape_1->input(0))) return {};
  const FoldValues old_w = FoldValues::of(*weight);
  FoldValues new_conv_weight = FoldValues::filled({out[1], in[1], kh, kw}, old_w.dtype, 0.0);
  for (int64_t oc = 0; oc < out[1]; ++oc)
    for (int64_t k = 0; k < cin[1]; ++k) {
      const int64_t ic = oc % up_rate + k * up_rate, soc = oc / up_rate;
      for (int64_t t = 0; t < kh * kw; ++t)
        new_conv_weight.v[static_cast<size_t>((oc * in[1] + ic) * kh * kw + t)] =
            old_w.v[static_cast<size_t>((soc * cin[1] + k) * kh * kw + t)];
    }
  std::vector<std::string> new_conv_input = {reshape_1->input(0),
                                             oper_name_join(ir, conv->input(1), "_retile")};
  ir.set_const(new_conv_input[1], new_conv_weight.tensor());
  if (bias) {
    const FoldValues old_b = FoldValues::of(*bias);
    FoldValues new_conv_bias = FoldValues::filled({out[1]}, old_b.dtype, 0.0);
    for (int64_t oc = 0; oc < out[1]; ++oc)
      new_conv_bias.v[static_cast<size_t>(oc)] = old_b.v[static_cast<size_t>(oc / up_rate)];
    new_conv_input.push_back(oper_name_join(ir, conv->input(2), "_retile"));
    ir.set_const(new_conv_input[2], new_conv_bias.tensor());
  }
  auto new_conv = std::make_unique<NodeProto>(*conv);
  for (size_t i = 0; i < new_conv_input.size(); ++i) new_conv->set_input(static_cast<int>(i), new_conv_input[i]);
  new_conv->set_output(0, reshape_2->output(0));
  RuleResult res;
  res.nodes_rm = removed;
  res.nodes_add.push_back(std::move(new_conv));
  return res;
}

}  // namespace vexo::rules_conv
