// Grouped convolutions whose per-group channel count the NPU cannot align, as one dense
// convolution with a block-diagonal weight.
#include <cstring>

#include "api/rules/conv/conv_rules.h"
#include "api/vexo_utils/align.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X[N,C,H,W] -> Conv(W[M,Cg,kh,kw], B, group G) -> Y
// After:   X -> Conv(W'[M,Cg*G,kh,kw], B, group 1) -> Y
// Output channel o of group idx keeps its kernel in input channels idx*Cg .. idx*Cg+Cg-1
// of W'; every other element is zero, so it still sees only its own group.
RuleResult _p_convert_group_conv2d_to_conv2d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* gconv = nodes[0];
  if (gconv->input_size() < 2) return {};
  const std::optional<IntShape> g_in_shape = known_ishape(ir, gconv->input(0));
  const std::optional<IntShape> g_out_shape = known_ishape(ir, gconv->output(0));
  if (!g_in_shape || !g_out_shape) return {};
  if (g_in_shape->size() < 4 || g_out_shape->size() < 2) return {};
  const int64_t group = attr_int(ir, *gconv, "group", 1);
  if (group == 1) return {};
  if (group == (*g_in_shape)[1] && (*g_in_shape)[1] == (*g_out_shape)[1]) return {};
  if (group > 512 || (*g_in_shape)[1] > 1024) return {};
  const std::optional<Tensor> weight = ir.get_const(gconv->input(1));
  if (!weight) return {};
  const Tensor::Shape& w_shape = weight->shape();
  if (w_shape.size() != 4) return {};
  if (group < 1) return {};
  const int64_t align = align_sub_c(ir);
  if (w_shape[1] % align == 0) return {};
  // Each output channel meets the other groups' channels through zero blocks: 0·inf would
  // spread an infinity a constant puts into the data as NaN.
  if (!finite_if_const(ir, gconv->input(0))) return {};

  const int64_t M = w_shape[0], Cg = w_shape[1];
  Tensor new_weights_data(weight->dtype(), {M, Cg * group, w_shape[2], w_shape[3]});
  const size_t block = static_cast<size_t>(Cg * w_shape[2] * w_shape[3]) * weight->itemsize();
  const int64_t oc_per_group = M / group;
  for (int64_t idx = 0; idx < group; ++idx)
    for (int64_t oc = 0; oc < oc_per_group; ++oc) {
      const int64_t oc_start = oc + idx * oc_per_group;
      // Row oc_start of W' holds `group` blocks of the size of one row of W.
      std::memcpy(new_weights_data.bytes() + static_cast<size_t>(oc_start * group + idx) * block,
                  weight->bytes() + static_cast<size_t>(oc_start) * block, block);
    }
  const AttrValue pads = ir.get_attr(*gconv, "pads", false);

  std::vector<OpInput> conv_inputs = {gconv->input(0), new_weights_data};
  if (gconv->input_size() > 2) conv_inputs.emplace_back(gconv->input(2));
  Graph g(ir);
  g.op("Conv", conv_inputs, OpOutputs::of(gconv->output(0)), std::nullopt, gconv->name(),
       {{"auto_pad", ir.get_attr(*gconv, "auto_pad")},
        {"dilations", ir.get_attr(*gconv, "dilations")},
        {"group", AttrValue(int64_t{1})},
        {"kernel_shape", ir.get_attr(*gconv, "kernel_shape")},
        {"pads", pads},
        {"strides", ir.get_attr(*gconv, "strides")}});
  if (quant_tab.count(gconv->input(1))) copy_par(quant_tab, g.nodes.back()->input(1), gconv->input(1));
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
