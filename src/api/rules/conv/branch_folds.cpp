// A residual branch that adds a convolution's own input back onto its result, folded into
// the convolution's weight.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X -> Conv(W) -> Add(X) -> Y             (either Add input order)
// After:   X -> Conv(W + centre tap c->c) -> Y
// A 1 at the kernel centre that links each channel to itself adds X once more, which only
// holds with odd kernels and symmetric pads (the centre tap then reads X at the output
// position).
RuleResult _p_fuse_branch_add_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* add = nodes[0];
  NodeProto* conv = nullptr;
  for (const std::string& in : add->input()) {
    const std::vector<NodeProto*> prev = ir.pre_nodes(in);
    if (prev.size() != 1) continue;
    NodeProto* prev_node = prev[0];
    if (prev_node->op_type() != "Conv" || prev_node->input_size() < 2) continue;
    const auto& ins = add->input();
    if (std::find(ins.begin(), ins.end(), prev_node->input(0)) != ins.end()) {
      conv = prev_node;
      break;
    }
  }
  if (!conv) return {};
  if (ir.next_nodes(conv->output(0)).size() != 1) return {};
  if (is_model_output(ir, conv->output(0))) return {};
  // A quantised model rounds and saturates the Conv's result before the Add; the fold drops
  // that step, which only the speed level accepts.
  if (ir.opt_level < 3)
    if (auto it = quant_tab.find(conv->output(0)); it != quant_tab.end())
      if (it->second.dtype == "int8" || it->second.dtype == "int16") return {};
  const std::vector<int64_t> kernel = attr_ints(ir, *conv, "kernel_shape");
  if (kernel.size() != 2) return {};
  if (kernel[0] % 2 != 1 || kernel[1] % 2 != 1) return {};
  const std::vector<int64_t> pads = attr_ints(ir, *conv, "pads");
  if (pads.size() != 4) return {};
  if (pads[0] != pads[2] || pads[1] != pads[3]) return {};
  const int64_t kh_mid = kernel[0] / 2, kw_mid = kernel[1] / 2;
  const std::optional<IntShape> in_shape = known_ishape(ir, conv->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, conv->output(0));
  if (!in_shape || in_shape->size() < 2 || !out_shape || out_shape->size() < 2) return {};
  // The centre tap reads X at the output position only where the Conv keeps X's extents at
  // stride 1; a smaller result broadcast in the Add would become the output's shape.
  for (int64_t st : attr_ints(ir, *conv, "strides"))
    if (st != 1) return {};
  if (in_shape->size() != out_shape->size() || (*in_shape)[0] != (*out_shape)[0] ||
      !std::equal(in_shape->begin() + 2, in_shape->end(), out_shape->begin() + 2))
    return {};
  if (known_ishape(ir, add->output(0)) != out_shape) return {};
  const int64_t in_channel = (*in_shape)[1], conv_out_channel = (*out_shape)[1];
  const int64_t group = ir.get_attr(*conv, "group").as_int();
  if (group != 1 && group != in_channel) return {};
  if (conv_out_channel == 1 && in_channel != 1) return {};
  const std::optional<Tensor> weight = ir.get_const(conv->input(1), false);
  if (!weight) return {};
  const Tensor::Shape& w_shape = weight->shape();
  if (w_shape.size() != 4 || w_shape[2] != kernel[0] || w_shape[3] != kernel[1]) return {};
  const bool depthwise = group == in_channel;
  // Each of the first in_channel output channels takes its own input channel.
  if (!depthwise && (w_shape[0] < in_channel || w_shape[1] < in_channel)) return {};

  FoldValues w = FoldValues::of(*weight);
  auto centre = [&](int64_t o, int64_t i) {
    return static_cast<size_t>(((o * w_shape[1] + i) * w_shape[2] + kh_mid) * w_shape[3] + kw_mid);
  };
  // The 1 is added in the weight's own type, the type the Conv's data has too.
  if (depthwise) {
    for (int64_t o = 0; o < w_shape[0]; ++o)
      for (int64_t i = 0; i < w_shape[1]; ++i) w.v[centre(o, i)] = fold_round(w.dtype, w.v[centre(o, i)] + 1.0);
  } else {
    for (int64_t i = 0; i < in_channel; ++i) w.v[centre(i, i)] = fold_round(w.dtype, w.v[centre(i, i)] + 1.0);
  }
  auto new_conv = std::make_unique<NodeProto>(*conv);
  new_conv->set_output(0, add->output(0));
  const std::string w_name = oper_name_join(ir, conv->input(1), "_new");
  new_conv->set_input(1, w_name);
  ir.set_const(w_name, w.tensor());
  RuleResult res;
  res.nodes_rm = {add, conv};
  res.nodes_add.push_back(std::move(new_conv));
  return res;
}

}  // namespace vexo::rules_conv
