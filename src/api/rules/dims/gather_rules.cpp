// A Gather of whole channels as a 1x1 Conv, which the NPU runs where it has no Gather.
#include "api/rules/dims/dims_rules.h"

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[N, C, H, W] -> Gather(axis 1, indices [i0, i1, ...]) -> Y[N, K, H, W]
// After:   X[N, C, H, W] -> Conv(1x1, weight [K, C, 1, 1], w[k, ik] = 1) -> Y
// The weight gets a name of its own: other Gathers often read the same indices.
RuleResult _p_gather_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* nod = nodes[0];
  const std::optional<Tensor> gather_indices = ir.get_const(nod->input(1));
  if (!gather_indices || gather_indices->shape().size() != 1) return {};
  if (ir.get_dtype(nod->input(0)) != DType::FLOAT) return {};
  const int64_t gather_axis = ir.get_attr(*nod, "axis").as_int();
  const std::optional<IntShape> in_shape = known_ishape(ir, nod->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, nod->output(0));
  if (gather_axis != 1 || !in_shape || !out_shape || in_shape->size() != 4 || out_shape->size() != 4) return {};
  const int64_t ch_in = (*in_shape)[1], ch_out = (*out_shape)[1];
  std::vector<int64_t> idx = const_ints(*gather_indices);
  // Indices that do not name a channel, or a count unlike the output's, are left to the Gather.
  if (static_cast<int64_t>(idx.size()) != ch_out) return {};
  for (int64_t& i : idx) {
    if (i < -ch_in || i >= ch_in) return {};
    if (i < 0) i += ch_in;
  }

  std::vector<float> w(static_cast<size_t>(ch_out * ch_in), 0.0f);
  for (size_t k = 0; k < idx.size(); ++k) w[k * static_cast<size_t>(ch_in) + static_cast<size_t>(idx[k])] = 1.0f;
  const std::string conv_weight_name = new_const_name(ir, nod->name(), "_2conv_w");
  ir.set_const(conv_weight_name, Tensor(Tensor::Shape{ch_out, ch_in, 1, 1}, w));

  Graph g(ir);
  std::vector<std::optional<std::string>> outputs(nod->output().begin(), nod->output().end());
  g.op("Conv", {nod->input(0), conv_weight_name}, OpOutputs::of(outputs), std::nullopt, nod->name() + "_2conv",
       {{"kernel_shape", AttrValue(std::vector<int64_t>{1, 1})},
        {"strides", AttrValue(std::vector<int64_t>{1, 1})},
        {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})},
        {"group", AttrValue(int64_t{1})}});
  RuleResult res;
  res.nodes_rm = {nod};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
