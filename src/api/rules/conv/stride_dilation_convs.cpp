// Strides over 7 and dilations of 32 or more in forms the NPU runs: the strided axis folded
// into the channels, the dilated axis gathered so that an undilated Conv reads it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/rules/conv/conv_rules.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

// NumPy's a.reshape(O, I, kh/h1, h1, kw/w1, w1).transpose(0, 1, 3, 5, 2, 4) reshaped to
// (O, I*h1*w1, kh/h1, kw/w1), any element type.
Tensor fold_weight(const Tensor& w, int64_t h1, int64_t w1) {
  const Tensor::Shape& s = w.shape();
  const int64_t O = s[0], I = s[1], kh = s[2], kw = s[3], kh0 = kh / h1, kw0 = kw / w1;
  Tensor out(w.dtype(), {O, I * h1 * w1, kh0, kw0});
  const size_t item = w.itemsize();
  for (int64_t o = 0; o < O; ++o)
    for (int64_t c = 0; c < I; ++c)
      for (int64_t i = 0; i < h1; ++i)
        for (int64_t j = 0; j < w1; ++j)
          for (int64_t a = 0; a < kh0; ++a)
            for (int64_t b = 0; b < kw0; ++b) {
              const int64_t src = ((o * I + c) * kh + a * h1 + i) * kw + b * w1 + j;
              const int64_t dst = (((o * I + c) * h1 + i) * w1 + j) * kh0 * kw0 + a * kw0 + b;
              std::memcpy(out.bytes() + static_cast<size_t>(dst) * item, w.bytes() + static_cast<size_t>(src) * item,
                          item);
            }
  return out;
}

}  // namespace

// Before:  X[n,c,h,w] -> Conv(W[O,I,kh,kw], strides sh > 7 and/or sw > 7) -> Y
// After:   X -> Reshape([n,c,h0,h1,w0,w1]) -> Transpose(0,1,3,5,2,4) -> Reshape([n,c*h1*w1,h0,w0])
//          -> Conv(W folded alike, kernel [kh/h1, kw/w1], stride 1 on each folded axis) -> Y
// A folded axis has its size and kernel multiples of its stride, no pad and no dilation, so
// each window is one block of the rearranged input.
RuleResult _p_minimize_conv_stride(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  constexpr int64_t npu_stride_limit = 7;
  NodeProto* conv = nodes[0];
  const std::optional<IntShape> input_shape = known_ishape(ir, conv->input(0));
  if (!input_shape || input_shape->size() != 4 || conv->input_size() < 2) return {};
  const Ints dilations = attr_ints(ir, *conv, "dilations");
  const Ints strides = attr_ints(ir, *conv, "strides");
  const Ints kernel = attr_ints(ir, *conv, "kernel_shape");
  const Ints pads = attr_ints(ir, *conv, "pads");
  // The weight's values are rearranged: one computed at run time cannot be.
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight || weight->shape().size() != 4) return {};
  // The pads read here are explicit ones: an automatic padding depends on the kernel.
  if (attr_str(ir, *conv, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  if (dilations.size() != 2 || strides.size() != 2 || kernel.size() != 2 || pads.size() != 4) return {};
  const int64_t n = (*input_shape)[0], c = (*input_shape)[1], h = (*input_shape)[2], w = (*input_shape)[3];
  const bool minimize_on_h = strides[0] > npu_stride_limit, minimize_on_w = strides[1] > npu_stride_limit;
  if (minimize_on_h && (h % strides[0] != 0 || kernel[0] % strides[0] != 0 || dilations[0] != 1 || pads[0] != 0 ||
                        pads[2] != 0))
    return {};
  if (minimize_on_w && (w % strides[1] != 0 || kernel[1] % strides[1] != 0 || dilations[1] != 1 || pads[1] != 0 ||
                        pads[3] != 0))
    return {};
  if (!minimize_on_h && !minimize_on_w) return {};
  if (weight->shape()[2] != kernel[0] || weight->shape()[3] != kernel[1]) return {};

  const int64_t h1 = minimize_on_h ? strides[0] : 1, h0 = h / h1;
  const int64_t w1 = minimize_on_w ? strides[1] : 1, w0 = w / w1;
  Graph g(ir);
  const std::string rs1 = g.op("Reshape", {conv->input(0), Ints{n, c, h0, h1, w0, w1}}).name;
  const std::string tp1 =
      g.op("Transpose", {rs1}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(Ints{0, 1, 3, 5, 2, 4})}}).name;
  const std::string rs2 = g.op("Reshape", {tp1, Ints{n, c * h1 * w1, h0, w0}}).name;
  std::vector<OpInput> new_conv_inputs = {rs2, fold_weight(*weight, h1, w1)};
  if (conv->input_size() > 2) new_conv_inputs.emplace_back(conv->input(2));
  std::vector<std::optional<std::string>> outs(conv->output().begin(), conv->output().end());
  g.op("Conv", new_conv_inputs, OpOutputs::of(outs), std::nullopt, std::nullopt,
       {{"kernel_shape", AttrValue(Ints{kernel[0] / h1, kernel[1] / w1})},
        {"dilations", AttrValue(dilations)},
        {"strides", AttrValue(Ints{strides[0] / h1, strides[1] / w1})},
        {"group", AttrValue(attr_int(ir, *conv, "group", 1))},
        {"pads", AttrValue(pads)}});
  RuleResult res;
  res.nodes_rm = {conv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,H,W] -> Conv(dilation d on axis a, kernel k) -> Y
// After:   X -> [Pad(one zero at the end of a)] -> Gather(the positions each output reads,
//          side by side, on a) -> Conv(the K' taps that read real input, kernel and stride
//          K' on a, no dilation or pad on a) -> Y
// Taps that read only padding for every output are dropped with their weights.
RuleResult _p_convert_large_dilation_conv_to_normal_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* conv = nodes[0];
  const std::optional<IntShape> in_shape = known_ishape(ir, conv->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, conv->output(0));
  if (!in_shape || !out_shape || in_shape->size() != 4 || conv->input_size() < 2) return {};
  const Ints pads = attr_ints(ir, *conv, "pads");
  const int64_t group = attr_int(ir, *conv, "group", 1);
  const Ints kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  const Ints strides = attr_ints(ir, *conv, "strides");
  const Ints dilations = attr_ints(ir, *conv, "dilations");
  if (dilations == Ints{1, 1}) return {};
  // Shape sets that the graph does not run one by one (a model of fixed input shapes takes
  // each set's sizes only when that set's model is made): the gathered positions and the
  // kept taps follow the converted axis's length, which another set changes.
  if (ir.n_dynamic > 1 && ir.dynamic_shapes && !ir.dynamic_diff) return {};
  if (pads.size() != 4 || kernel_shape.size() != 2 || strides.size() != 2 || dilations.size() != 2 ||
      out_shape->size() != 4 || group < 1)
    return {};
  // The pads read below are explicit ones.
  if (attr_str(ir, *conv, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  const int64_t KH = (kernel_shape[0] - 1) * dilations[0] + 1, KW = (kernel_shape[1] - 1) * dilations[1] + 1;
  const double CI = static_cast<double>((*in_shape)[1]) / static_cast<double>(group);
  const std::vector<int64_t> new_CI_list =
      _judge_filter_limit(static_cast<int64_t>(std::ceil(CI)), KH, KW, 2, ir.npu_target).second;
  const size_t stack_idx = dilations[0] > 1 ? 0 : 1, stack_dim = stack_idx + 2;
  const int64_t k = kernel_shape[stack_idx], d_k = stack_idx == 0 ? KH : KW, dilation = dilations[stack_idx],
                stride = strides[stack_idx];
  if (dilation < 32 && new_CI_list.size() <= 4) return {};
  if (k < 1 || stride < 1) return {};
  const int64_t L = (*in_shape)[stack_dim], pb = pads[stack_idx], pe = pads[stack_idx + 2];
  // Positions of the padded axis: -1 marks padding.
  std::vector<int64_t> point_range(static_cast<size_t>(pb), -1);
  for (int64_t i = 0; i < L; ++i) point_range.push_back(i);
  point_range.insert(point_range.end(), static_cast<size_t>(pe), -1);
  const int64_t span = static_cast<int64_t>(point_range.size()) - d_k + 1;
  const int64_t out_point_num = span <= 0 ? 0 : (span + stride - 1) / stride;
  if (out_point_num != (*out_shape)[stack_dim]) {
    VEXOLog::w("optimize dilation conv failed. point num not match");
    return {};
  }
  std::vector<bool> valid_k(static_cast<size_t>(k), false);
  for (int64_t i = 0; i < out_point_num; ++i)
    for (int64_t j = 0; j < k; ++j)
      if (point_range[static_cast<size_t>(i * stride + j * dilation)] >= 0) valid_k[static_cast<size_t>(j)] = true;
  Ints valid_k_idx;
  for (int64_t j = 0; j < k; ++j)
    if (valid_k[static_cast<size_t>(j)]) valid_k_idx.push_back(j);
  const int64_t K_ = static_cast<int64_t>(valid_k_idx.size());
  if (K_ == 0) return {};
  Ints indices;
  for (int64_t i = 0; i < out_point_num; ++i)
    for (int64_t j : valid_k_idx) indices.push_back(point_range[static_cast<size_t>(i * stride + j * dilation)]);
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight || weight->shape().size() != 4 || weight->shape()[2 + stack_idx] != k) return {};
  if (!read_at_one_slot(*conv, 1)) return {};
  // A dropped tap meets only padding; a NaN or an infinity in it made those outputs NaN.
  if (!all_finite(*weight)) return {};
  double t_src_size = 1, t_new_size = 1;
  for (size_t a = 0; a < 4; ++a) {
    t_src_size *= static_cast<double>((*in_shape)[a]);
    t_new_size *= a == stack_dim ? static_cast<double>(indices.size()) : static_cast<double>((*in_shape)[a]);
  }
  if (t_new_size / 1024 / 1024 > 100 && t_new_size > t_src_size) return {};

  // The kept taps; a weight other nodes read too gets a copy of its own.
  std::optional<Tensor> kept = take_along(*weight, valid_k_idx, 2 + stack_idx);
  if (!kept) return {};
  auto new_conv = std::make_unique<NodeProto>(*conv);
  const std::string w_name = rewrite_const_input(ir, *new_conv, 1, "_kept_taps", quant_tab);
  ir.set_const(w_name, *kept);
  Ints new_pad = pads, new_strides = strides, new_dilations = dilations, new_kernel = kernel_shape;
  new_pad[stack_idx] = new_pad[stack_idx + 2] = 0;
  new_strides[stack_idx] = K_;
  new_dilations[stack_idx] = 1;
  new_kernel[stack_idx] = K_;
  ir.set_attr(*new_conv, "pads", AttrValue(new_pad));
  ir.set_attr(*new_conv, "strides", AttrValue(new_strides));
  ir.set_attr(*new_conv, "dilations", AttrValue(new_dilations));
  ir.set_attr(*new_conv, "kernel_shape", AttrValue(new_kernel));
  RuleResult res;
  res.nodes_rm = {conv};
  Ints whole(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) whole[static_cast<size_t>(i)] = i;
  if (indices != whole) {
    Graph g(ir);
    std::string gather_in = conv->input(0);
    if (std::find(indices.begin(), indices.end(), -1) != indices.end()) {
      Ints pad_0(8, 0);
      pad_0[4 + stack_dim] = 1;
      gather_in = ir.opset >= 11
                      ? g.op("Pad", {gather_in, pad_0}).name
                      : g.op("Pad", {gather_in}, {}, std::nullopt, std::nullopt, {{"pads", AttrValue(pad_0)}}).name;
      std::replace(indices.begin(), indices.end(), int64_t{-1}, L);
    }
    const std::string gather_out =
        g.op("Gather", {gather_in, indices}, {}, std::nullopt, std::nullopt,
             {{"axis", AttrValue(static_cast<int64_t>(stack_dim))}})
            .name;
    if (gather_in != conv->input(0)) {
      copy_par_with_zero(quant_tab, gather_in, conv->input(0));
      copy_par_with_zero(quant_tab, gather_out, conv->input(0));
    }
    new_conv->set_input(0, gather_out);
    res.nodes_add = std::move(g.nodes);
  }
  res.nodes_add.push_back(std::move(new_conv));
  return res;
}

}  // namespace vexo::rules_conv
