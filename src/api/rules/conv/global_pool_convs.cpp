// Global poolings the NPU cannot take in one window: a GlobalAveragePool as a cascade of
// depthwise Convs (equal stage weights whose product is 1/(H*W)), a GlobalMaxPool as a
// cascade of MaxPools. The pooling units take windows and strides up to 7.
#include <algorithm>
#include <cmath>

#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "api/rules/reduce/reduce_rules.h"
#include "common/error.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

constexpr int64_t MAX_KERNEL_SIZE = 7;

bool dynamic_input(const IRGraph& ir) { return ir.dynamic_shapes && !ir.dynamic_shapes->empty(); }

void record_history(IRGraph& ir, const std::vector<std::unique_ptr<NodeProto>>& built, const NodeProto& from) {
  for (const auto& n : built) {
    ordered_map<std::string, std::string> h;
    h["from"] = from.name();
    h["from_op"] = from.op_type();
    ir.op_convert_history[n->name()] = std::move(h);
  }
}

// Both axes' plans with the shorter one extended by trailing 1-wide, unpadded stages.
struct StagePlans {
  Ints h_kernel, h_pad, w_kernel, w_pad;
  size_t size() const { return h_kernel.size(); }
};

StagePlans even_plans(int64_t H, int64_t W) {
  StagePlans p;
  std::tie(p.h_kernel, p.h_pad) = _tile_global_pool_to_conv(H, MAX_KERNEL_SIZE);
  std::tie(p.w_kernel, p.w_pad) = _tile_global_pool_to_conv(W, MAX_KERNEL_SIZE);
  const size_t n = std::max(p.h_kernel.size(), p.w_kernel.size());
  p.h_kernel.resize(n, 1);
  p.h_pad.resize(n, 0);
  p.w_kernel.resize(n, 1);
  p.w_pad.resize(n, 0);
  return p;
}

// ONNX order (top, left, bottom, right); an odd total puts the larger half at the end.
Ints split_pads(int64_t ph, int64_t pw) { return {ph / 2, pw / 2, ph - ph / 2, pw - pw / 2}; }

// A node as ONNX's make_node builds it: attributes in sorted keyword order.
std::unique_ptr<NodeProto> make_node(const std::string& op_type, const std::vector<std::string>& inputs,
                                     const std::string& output, const std::string& name, const OpAttrs& attrs) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type(op_type);
  for (const auto& i : inputs) n->add_input(i);
  n->add_output(output);
  n->set_name(name);
  for (const auto& [key, value] : attrs) *n->add_attribute() = value.make_attribute(key);
  return n;
}

// A range scaled to the sums of a stage's windows: a window that reaches into the padding
// sums fewer cells, down to none, so 0 stays inside the range (a range of positive values
// alone would miss those windows' sums).
void widen_to_window_sums(QPar& rec, double scale_up) {
  for (double& x : rec.min) x = std::min(x, 0.0) * scale_up;
  for (double& x : rec.max) x = std::max(x, 0.0) * scale_up;
}

// The record of a stage's inner output: its input's, the range scaled by the most cells a
// window sums times the stage weight. The pooled output's range would not cover it: a local
// sum spreads wider than the mean of the whole plane.
void inner_record(QuantTab& quant_tab, const std::string& stage_in, const std::string& stage_out, double scale_up) {
  auto it = quant_tab.find(stage_in);
  if (it == quant_tab.end()) return;
  QPar rec = it->second;
  rec.name = stage_out;
  widen_to_window_sums(rec, scale_up);
  quant_tab[stage_out] = std::move(rec);
}

}  // namespace

std::pair<std::vector<int64_t>, std::vector<int64_t>> _tile_global_pool_to_conv(int64_t i, int64_t kernel_size) {
  // A window of 1 never shrinks the extent: the plan would not end.
  if (kernel_size < 2)
    throw Error("_tile_global_pool_to_conv: kernel_size(" + std::to_string(kernel_size) + ") must be at least 2!");
  Ints kernels, pads;
  int64_t e = i;
  while (e > 1) {
    if (e > kernel_size) {
      // The ceiling without e + kernel_size - 1, which overflows near the type's top.
      const int64_t q = e / kernel_size + (e % kernel_size != 0);
      kernels.push_back(kernel_size);
      pads.push_back(q * kernel_size - e);
      e = q;
    } else {
      kernels.push_back(e);
      pads.push_back(0);
      e = 1;
    }
  }
  return {kernels, pads};
}

int64_t _cal_scale_up(int64_t kernel_size, int64_t total_pad, int64_t, int64_t input_size) {
  // Windows start every 7 elements whatever the stride argument says; the first holds the
  // begin pad, the one ending at the padded extent the end pad.
  const int64_t pad_start = total_pad / 2;
  const int64_t pad_end = total_pad - pad_start;
  int64_t valid_num = 0;
  for (int64_t j = 0; j < input_size + total_pad; j += MAX_KERNEL_SIZE) {
    int64_t cal_valid_num = kernel_size;
    if (j == 0)
      cal_valid_num = kernel_size - pad_start;
    else if (j == input_size + total_pad - MAX_KERNEL_SIZE)
      cal_valid_num = kernel_size - pad_end;
    valid_num = std::max(valid_num, cal_valid_num);
    if (valid_num == kernel_size) break;
  }
  return valid_num;
}

// Before:  X[N,C,H,W] -> GlobalAveragePool -> Y[N,C,1,1]
// After:   X -> Conv(k <= 7, stride 7, w) -> ... -> Conv(w) -> Y    (depthwise, zero bias,
//          w = (1/(H*W))^(1/stages); an axis shorter in stages gets trailing 1-wide ones)
// Each stage's windows tile its padded input, so every element is summed once and the
// weights multiply to the mean's factor. 1x1 is a no-op for the reduction module.
RuleResult _p_convert_global_avgpool_to_conv2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* avgpool = nodes[0];
  const std::optional<IntShape> in_shape = positive_ishape(ir, avgpool->input(0), 4);
  if (!in_shape) return {};
  const int64_t C = (*in_shape)[1], H = (*in_shape)[2], W = (*in_shape)[3];
  if (H == 1 && W == 1) return rules_reduce::_p_remove_invalid_node(ir, nodes, quant_tab);
  if (!float_data(ir, avgpool->input(0))) return {};
  if (dynamic_input(ir)) {
    VEXOLog::w_once("The 'dynamic_input' function is enabled, disable convert_global_avgpool_to_conv!");
    return {};
  }
  const StagePlans plan = even_plans(H, W);
  const size_t conv_num = plan.size();
  // The intermediate records are scaled from the pool input's; a quantised graph without
  // one for it cannot give them.
  const bool make_records = conv_num > 1 && !quant_tab.empty();
  if (make_records && !quant_tab.count(avgpool->input(0))) return {};

  const double conv_w = std::pow(1.0 / static_cast<double>(H * W), 1.0 / static_cast<double>(conv_num));
  Graph g(ir);
  std::string stage_in = avgpool->input(0);
  for (size_t t = 0; t < conv_num; ++t) {
    const int64_t kh = plan.h_kernel[t], kw = plan.w_kernel[t];
    const Tensor weight =
        weight_like(ir, avgpool->input(0), {C, 1, kh, kw}, std::vector<double>(static_cast<size_t>(C * kh * kw), conv_w));
    const Tensor bias = weight_like(ir, avgpool->input(0), {C}, std::vector<double>(static_cast<size_t>(C), 0.0));
    const bool last = t + 1 == conv_num;
    const std::string stage_out =
        g.op("Conv", {stage_in, weight, bias}, last ? OpOutputs::of(avgpool->output(0)) : OpOutputs{}, std::nullopt,
             node_name_join(ir, avgpool->name(), "_2conv" + std::to_string(t)),
             {{"auto_pad", AttrValue("NOTSET")},
              {"strides", AttrValue(Ints{MAX_KERNEL_SIZE, MAX_KERNEL_SIZE})},
              {"kernel_shape", AttrValue(Ints{kh, kw})},
              {"pads", AttrValue(split_pads(plan.h_pad[t], plan.w_pad[t]))},
              {"group", AttrValue(C)}})
            .name;
    if (make_records && !last) {
      // Each stage copies the record made for its input, so the factors multiply up.
      QPar rec = quant_tab.at(stage_in);
      rec.name = stage_out;
      const double scale_up = static_cast<double>(_cal_scale_up(kh, plan.h_pad[t], MAX_KERNEL_SIZE, H) *
                                                  _cal_scale_up(kw, plan.w_pad[t], MAX_KERNEL_SIZE, W)) *
                              conv_w;
      widen_to_window_sums(rec, scale_up);
      quant_tab[stage_out] = std::move(rec);
    }
    ir.weights_for_align.push_back(g.nodes.back()->input(1));
    ir.weights_for_align.push_back(g.nodes.back()->input(2));
    stage_in = stage_out;
  }
  record_history(ir, g.nodes, *avgpool);
  RuleResult res;
  res.nodes_rm = {avgpool};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[N,C,H,W] -> GlobalAveragePool -> Y
// After:   H, W <= 8:   X -> Conv(k [H, W], w = 1/(H*W)) -> Y
//          H, W <= 49:  X -> Conv(k = stride = tile 1, pad end) -> Conv(k tile 2) -> Y
//          H, W <= 343: X -> Conv(tile 1) -> Conv(tile 2) -> Conv(tile 3) -> Y
//          (depthwise, no bias, every weight the square or cube root of 1/(H*W));
//          larger extents go to the cascade of _p_convert_global_avgpool_to_conv2.
RuleResult _p_convert_global_avgpool_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* avgpool = nodes[0];
  const std::optional<IntShape> in_shape = positive_ishape(ir, avgpool->input(0), 4);
  if (!in_shape) return {};
  if (!float_data(ir, avgpool->input(0))) return {};
  const int64_t C = (*in_shape)[1], H = (*in_shape)[2], W = (*in_shape)[3];
  if (H > 343 || W > 343) return _p_convert_global_avgpool_to_conv2(ir, nodes, quant_tab);
  // Free names: the records are kept under them, and a name another node bears would be
  // changed at insertion while its record stayed on that other node.
  const std::string name = node_name_join(ir, avgpool->name(), "_2conv");
  const std::string name_dw0 = node_name_join(ir, name, "_dw0"), name_dw1 = node_name_join(ir, name, "_dw1");
  const auto [h_tilex, h_tiley, h_tilez, h_pad] = _global_avgpool_to_conv_tile(H);
  const auto [w_tilex, w_tiley, w_tilez, w_pad] = _global_avgpool_to_conv_tile(W);

  const std::string& pool_in = avgpool->input(0);
  const std::string& pool_out = avgpool->output(0);
  const double area = static_cast<double>(H * W);
  std::vector<std::unique_ptr<NodeProto>> nodes_add;
  // One depthwise stage; its weight takes the given name unless another constant has it.
  auto stage = [&](const std::string& in, const std::string& out, const std::string& node_name,
                   const std::string& weight_suffix, double value, int64_t kh, int64_t kw, const Ints& strides,
                   const Ints& pads) {
    const std::string w_name = new_const_name(ir, name, weight_suffix);
    ir.set_const(w_name, weight_like(ir, pool_in, {C, 1, kh, kw}, std::vector<double>(static_cast<size_t>(C * kh * kw), value)));
    nodes_add.push_back(make_node("Conv", {in, w_name}, out, node_name,
                                  {{"auto_pad", AttrValue("NOTSET")},
                                   {"group", AttrValue(C)},
                                   {"kernel_shape", AttrValue(Ints{kh, kw})},
                                   {"pads", AttrValue(pads)},
                                   {"strides", AttrValue(strides)}}));
  };
  const Ints no_pads = {0, 0, 0, 0};
  if (H <= 8 && W <= 8) {
    stage(pool_in, pool_out, name, "_weight", 1.0 / area, H, W, {1, 1}, no_pads);
  } else if (H <= 49 && W <= 49) {
    const double v = 1.0 / std::sqrt(area);
    const std::string dw0 = oper_name_join(ir, pool_out, "_dw0");
    stage(pool_in, dw0, name_dw0, "_weight0", v, h_tilex, w_tilex, {h_tilex, w_tilex}, {0, 0, h_pad, w_pad});
    stage(dw0, pool_out, name, "_weight1", v, h_tiley, w_tiley, {1, 1}, no_pads);
    inner_record(quant_tab, pool_in, dw0, static_cast<double>(h_tilex * w_tilex) * v);
  } else {
    const double v = 1.0 / std::cbrt(area);
    const std::string dw0 = oper_name_join(ir, pool_out, "_dw0");
    std::vector<std::string> avoid = {dw0};
    const std::string dw1 = oper_name_join(ir, pool_out, "_dw1", &avoid);
    stage(pool_in, dw0, name_dw0, "_weight0", v, h_tilex, w_tilex, {h_tilex, w_tilex}, {0, 0, h_pad, w_pad});
    stage(dw0, dw1, name_dw1, "_weight1", v, h_tiley, w_tiley, {h_tiley, w_tiley}, no_pads);
    stage(dw1, pool_out, name, "_weight2", v, h_tilez, w_tilez, {1, 1}, no_pads);
    inner_record(quant_tab, pool_in, dw0, static_cast<double>(h_tilex * w_tilex) * v);
    inner_record(quant_tab, dw0, dw1, static_cast<double>(h_tiley * w_tiley) * v);
  }
  record_history(ir, nodes_add, *avgpool);
  RuleResult res;
  res.nodes_rm = {avgpool};
  res.nodes_add = std::move(nodes_add);
  return res;
}

// Before:  X[N,C,H,W] -> GlobalMaxPool -> Y[N,C,1,1]
// After:   X -> MaxPool(k = stride <= 7, padded) -> ... -> MaxPool -> Y
// A MaxPool takes no pad cell into its maximum, so the cascade gives the same values.
RuleResult _p_tiling_global_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* pool = nodes[0];
  const std::string& input0 = pool->input(0);
  const std::string& output0 = pool->output(0);
  if (quant_tab.count(input0) && quant_tab.count(output0)) return {};
  const std::optional<IntShape> in_shape = positive_ishape(ir, input0, 4);
  if (!in_shape) return {};
  const int64_t H = (*in_shape)[2], W = (*in_shape)[3];
  if (H == 1 && W == 1) return rules_reduce::_p_remove_invalid_node(ir, nodes, quant_tab);
  if (dynamic_input(ir)) {
    VEXOLog::w_once("The 'dynamic_input' function is enabled, disable tiling_global_maxpool2!");
    return {};
  }
  const StagePlans plan = even_plans(H, W);

  std::vector<std::unique_ptr<NodeProto>> new_node_list;
  std::vector<std::string> avoid;
  std::string inp_t = input0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const std::string stage = oper_name_join(ir, pool->name(), "_tile" + std::to_string(i), &avoid);
    avoid.push_back(stage);
    const bool last = i + 1 == plan.size();
    const Ints kernel = {plan.h_kernel[i], plan.w_kernel[i]};
    new_node_list.push_back(make_node("MaxPool", {inp_t}, last ? output0 : stage, stage,
                                      {{"auto_pad", AttrValue("NOTSET")},
                                       {"kernel_shape", AttrValue(kernel)},
                                       {"pads", AttrValue(split_pads(plan.h_pad[i], plan.w_pad[i]))},
                                       {"strides", AttrValue(kernel)}}));
    inp_t = stage;
  }
  record_history(ir, new_node_list, *pool);
  RuleResult res;
  res.nodes_rm = {pool};
  res.nodes_add = std::move(new_node_list);
  return res;
}

}  // namespace vexo::rules_conv
