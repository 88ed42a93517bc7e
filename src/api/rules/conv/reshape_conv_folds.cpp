// Reshapes that a following 1x1 convolution can take into a larger kernel.
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X[N,C,H,W] -> Reshape([N,C·H·W,1,1] or [N,C·H,1,W]) -> Conv 1x1(W[O,C·H·W|C·H,1,1]) -> Y
// After:   X -> Conv(kernel [H,W] or [H,1], W reshaped to [O,C,H,W] or [O,C,H,1]) -> Y
// A convolution over the plane runs with more parallelism on the NPU than a 1x1 over channels.
RuleResult _p_fuse_reshape_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  constexpr int64_t Max_k = 5;
  NodeProto* reshape = nodes[0];
  NodeProto* conv = nodes[1];
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight) return {};
  if (attr_ints(ir, *conv, "dilations") != std::vector<int64_t>{1, 1}) return {};
  if (attr_ints(ir, *conv, "kernel_shape") != std::vector<int64_t>{1, 1}) return {};
  if (attr_ints(ir, *conv, "pads") != std::vector<int64_t>{0, 0, 0, 0}) return {};
  // The pads read here are explicit ones: an automatic padding depends on the kernel.
  if (attr_str(ir, *conv, "auto_pad").value_or("NOTSET") != "NOTSET") return {};
  if (attr_ints(ir, *conv, "strides") != std::vector<int64_t>{1, 1}) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, reshape->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, reshape->output(0));
  if (!in_shape || !out_shape || in_shape->size() != 4 || out_shape->size() != 4) return {};
  const int64_t n = (*in_shape)[0], c = (*in_shape)[1], h = (*in_shape)[2], w = (*in_shape)[3];
  if (n != (*out_shape)[0]) return {};
  if (h > Max_k || (*out_shape)[2] != 1) return {};
  if (conv->input(0) != reshape->output(0)) return {};
  const int64_t o = weight->ndim() > 0 ? weight->shape()[0] : 0;
  Tensor::Shape new_weight_shape;
  std::vector<int64_t> new_kernel;
  if (w <= Max_k && (*out_shape)[3] == 1) {
    new_weight_shape = {o, c, h, w};
    new_kernel = {h, w};
  } else if (w == (*out_shape)[3]) {
    new_weight_shape = {o, c, h, 1};
    new_kernel = {h, 1};
  } else {
    return {};
  }
  // A grouped Conv has fewer input channels and fails here.
  if (weight->numel() != o * c * h * new_weight_shape[3]) return {};

  auto new_conv = std::make_unique<NodeProto>(*conv);
  new_conv->set_input(0, reshape->input(0));
  const std::string new_weight_name = oper_name_join(ir, conv->input(1), "_fuse");
  new_conv->set_input(1, new_weight_name);
  ir.set_const(new_weight_name, weight->clone().reshape(new_weight_shape));
  ir.set_attr(*new_conv, "kernel_shape", AttrValue(new_kernel));
  copy_par(quant_tab, new_weight_name, conv->input(1));
  RuleResult res;
  res.nodes_rm = {reshape, conv};
  res.nodes_add.push_back(std::move(new_conv));
  return res;
}

}  // namespace vexo::rules_conv
