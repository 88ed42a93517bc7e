// Gathers in the forms the NPU runs: whole channels as a 1x1 Conv, and one-dimensional
// indices, which keep the data's rank.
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
  // The 0/1 weight multiplies every channel left out by 0: an infinity or NaN there, from a
  // constant anywhere upstream, would turn every gathered channel into NaN.
  if (!no_non_finite_const_reaches(ir, nod->input(0))) return {};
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

// Before:  X[1, 3, 8, 8] -> Gather(axis 1, indices [2, 2]) -> Y[1, 2, 2, 8, 8]
// After:   X -> Gather(indices [4]) -> G[1, 4, 8, 8] -> Reshape([1, 2, 2, 8, 8]) -> Y
// The flattened indices go to a copy when other nodes read the same constant.
RuleResult _p_keepdims(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* op = nodes[0];
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, *op)) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, op->output(0));
  const std::optional<Tensor> indices = op->input_size() > 1 ? ir.get_const(op->input(1)) : std::nullopt;
  if (!indices || indices->ndim() == 1) return {};
  // The Reshape restores the output shape, so it must be known.
  if (!o_shape) return {};

  const std::string name = rewrite_const_input(ir, *op, 1, "_flat", quant_tab);
  ir.set_const(name, indices->clone().reshape(Tensor::Shape{indices->numel()}));
  Graph g(ir);
  const std::string fresh =
      g.op("Reshape", {Absent{}, std::vector<int64_t>(o_shape->begin(), o_shape->end())}, OpOutputs::of(op->output(0)))
          .name;
  op->set_output(0, fresh);
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
