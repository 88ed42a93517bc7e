// A Conv of a constant by a weight computed at run time, which the NPU does not run, with
// the operands' roles swapped: the windows of the constant become the weight.
#include <algorithm>

#include "api/rules/conv/conv_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X (constant, [1,C,H,W]) -> Conv(Wt computed, [M,C,kh,kw], pads) -> Y[1,M,Ho,Wo]
// After:   Wt -> Conv(windows of padded X, [Ho*Wo,C,kh,kw]) -> [M,Ho*Wo,1,1] -> Reshape -> Y
// Element (m, i*Wo + j) of the new Conv is the product of filter m with the window output
// (i, j) sees, so reading it row-major is Y.
RuleResult _p_convert_dynamic_weight_conv_to_static_weight(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* conv = nodes[0];
  if (conv->input_size() != 2) return {};
  const std::string input0_name = conv->input(0), input1_name = conv->input(1);
  const std::optional<Tensor> data = ir.get_const(input0_name);
  if (!data || ir.get_const(input1_name)) return {};
  const std::optional<IntShape> input_shape = known_ishape(ir, input0_name);
  if (!input_shape || input_shape->size() != 4) return {};
  const std::optional<IntShape> output_shape = known_ishape(ir, conv->output(0));
  const std::vector<int64_t> dilations = attr_ints(ir, *conv, "dilations");
  const std::vector<int64_t> strides = attr_ints(ir, *conv, "strides");
  const std::vector<int64_t> kernel_shape = attr_ints(ir, *conv, "kernel_shape");
  const std::vector<int64_t> pads = attr_ints(ir, *conv, "pads");
  const int64_t group = attr_int(ir, *conv, "group", 1);
  if (!output_shape || output_shape->size() != 4 || dilations.size() != 2 || strides.size() != 2 ||
      kernel_shape.size() != 2 || pads.size() != 4)
    return {};
  const int64_t n = (*output_shape)[0], h = (*output_shape)[2], w = (*output_shape)[3];
  const int64_t kh = kernel_shape[0], kw = kernel_shape[1];
  if (strides[0] != 1 || strides[1] != 1 || dilations[0] != 1 || dilations[1] != 1 || n != 1 || group != 1) return {};
  // The windows are cut by the explicit pads: an output of other extents (auto_pad) would
  // read past the padded constant.
  const int64_t C = (*input_shape)[1], H = (*input_shape)[2], W = (*input_shape)[3];
  const int64_t Hp = H + pads[0] + pads[2], Wp = W + pads[1] + pads[3];
  if ((*input_shape)[0] != 1 || kh < 1 || kw < 1 || h != Hp - kh + 1 || w != Wp - kw + 1 || h < 1 || w < 1) return {};
  // One window per output position: a wide kernel over a padded constant of a few kilobytes
  // asks for more than a run takes, and the Conv stays as it is.
  if (!fits_a_run({h, w, C, kh, kw})) return {};

  const std::vector<double> x = FoldValues::of(*data).v;
  const auto pad_input0 = [&](int64_t c, int64_t r, int64_t q) {
    const int64_t y = r - pads[0], z = q - pads[1];
    if (y < 0 || y >= H || z < 0 || z >= W) return 0.0;
    return x[static_cast<size_t>((c * H + y) * W + z)];
  };
  std::vector<double> new_weight(static_cast<size_t>(h * w * C * kh * kw), 0.0);
  for (int64_t i = 0; i < h; ++i)
    for (int64_t j = 0; j < w; ++j) {
      const int64_t new_idx = i * w + j;
      for (int64_t c = 0; c < C; ++c)
        for (int64_t p = 0; p < kh; ++p)
          for (int64_t q = 0; q < kw; ++q)
            new_weight[static_cast<size_t>(((new_idx * C + c) * kh + p) * kw + q)] = pad_input0(c, i + p, j + q);
    }
  // A constant other nodes read too keeps its values: the windows go into a copy.
  const std::string weight_name = rewrite_const_input(ir, *conv, 0, "_windows", quant_tab);
  ir.set_const(weight_name, utils_num::from_doubles(new_weight, {h * w, C, kh, kw}, data->dtype()));

  Graph g(ir);
  const std::string conv_ = g.op("Conv", {input1_name, weight_name}, {}, std::nullopt,
                                 conv->name() + "_2static_weight",
                                 {{"kernel_shape", AttrValue(kernel_shape)},
                                  {"dilations", AttrValue(dilations)},
                                  {"strides", AttrValue(strides)},
                                  {"group", AttrValue(group)},
                                  {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})}})
                                .name;
  std::vector<std::optional<std::string>> outs(conv->output().begin(), conv->output().end());
  g.op("Reshape", {conv_, *output_shape}, OpOutputs::of(outs));
  RuleResult res;
  res.nodes_rm = {conv};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
