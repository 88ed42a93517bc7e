// Depth-to-space and channel shuffles that exporters spell as Reshape -> Transpose ->
// Reshape, rewritten as convolutions with 0/1 weights.
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X -> Reshape[N,C,b,b,H,W] -> Transpose(0,1,4,2,5,3) -> Reshape[N,C,H·b,W·b] -> Y
// After:   X -> Reshape[N,C·b²,H,W] -> ConvTranspose(kernel b, stride b, 0/1 weight) -> Y
// This is depth-to-space in its CRD order, as PyTorch's PixelShuffle exports it.
RuleResult _p_replace_transpose_by_deconv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* reshape0 = nodes[0];
  NodeProto* transpose = nodes[1];
  NodeProto* reshape1 = nodes[2];
  const std::optional<IntShape> reshape0_shape = known_ishape(ir, reshape0->output(0));
  const std::vector<int64_t> transpose_dim = attr_ints(ir, *transpose, "perm");
  const std::optional<IntShape> reshape1_shape = known_ishape(ir, reshape1->output(0));
  if (!reshape0_shape || !reshape1_shape) return {};
  if (reshape0_shape->size() != 6) return {};
  if (reshape1_shape->size() != 4) return {};
  if (transpose_dim != std::vector<int64_t>{0, 1, 4, 2, 5, 3}) return {};
  const int64_t batch = (*reshape0_shape)[0], out_channel = (*reshape0_shape)[1];
  const int64_t block_size = (*reshape0_shape)[2], h = (*reshape0_shape)[4], w = (*reshape0_shape)[5];
  if (block_size != (*reshape0_shape)[3]) return {};
  if (*reshape1_shape != IntShape{batch, out_channel, h * block_size, w * block_size}) return {};
  // The first target is written anew, the second Reshape goes: a target the graph computes
  // or is fed would lose its reader.
  if (reshape0->input_size() < 2 || !ir.consts.count(reshape0->input(1))) return {};
  if (leaves_graph_input_unread(ir, {transpose, reshape1}, {reshape0->output(0)})) return {};
  // A ConvTranspose computes float types only, and its zero weights make NaN of the
  // infinities a constant feeds into the data.
  if (!float_data(ir, reshape0->input(0)) || !no_non_finite_const_reaches(ir, reshape0->input(0))) return {};

  const int64_t bb = block_size * block_size;
  const int64_t in_channel = out_channel * bb;
  // Another Reshape may read the same shape constant; it keeps its own values.
  const std::string shape_name = rewrite_const_input(ir, *reshape0, 1, "_shape", quant_tab);
  ir.set_const(shape_name, Tensor({4}, std::vector<int64_t>{batch, in_channel, h, w}));
  std::vector<double> weight_np(static_cast<size_t>(in_channel * out_channel * bb), 0.0);
  for (int64_t i = 0; i < in_channel; ++i) {
    const int64_t c = i / bb, r = (i % bb) / block_size, s = i % block_size;
    weight_np[static_cast<size_t>(((i * out_channel + c) * block_size + r) * block_size + s)] = 1.0;
  }
  Graph g(ir);
  const std::string data =
      g.op("ConvTranspose", {Absent{}, weight_like(ir, reshape0->input(0), {in_channel, out_channel, block_size, block_size}, weight_np)},
           OpOutputs::of(reshape1->output(0)), std::nullopt, transpose->name() + "_2deconv",
           {{"auto_pad", AttrValue("NOTSET")},
            {"strides", AttrValue(std::vector<int64_t>{block_size, block_size})},
            {"kernel_shape", AttrValue(std::vector<int64_t>{block_size, block_size})},
            {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})},
            {"group", AttrValue(int64_t{1})}})
          .name;
  ir.set_output(*reshape0, 0, data);
  RuleResult res;
  res.nodes_rm = {transpose, reshape1};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> Reshape[..., g, c, H, W] -> Transpose(swap g, c) -> Reshape(S) -> Y
// After:   X -> Reshape[N, g·c, H, W] -> Conv 1x1(channel permutation) -> Reshape(S) -> Y
RuleResult _p_replace_channel_shuffle_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape0 = nodes[0];
  NodeProto* transpose = nodes[1];
  NodeProto* reshape1 = nodes[2];
  const std::optional<DType> i_dtype = ir.get_dtype(reshape0->input(0));
  if (!i_dtype || (*i_dtype != DType::FLOAT16 && *i_dtype != DType::FLOAT)) return {};
  const std::optional<IntShape> reshape0_shape = known_ishape(ir, reshape0->output(0));
  const std::vector<int64_t> transpose_dim = attr_ints(ir, *transpose, "perm");
  const std::optional<IntShape> reshape1_shape = known_ishape(ir, reshape1->output(0));
  if (!reshape0_shape || !reshape1_shape) return {};
  const size_t n = reshape0_shape->size();
  if (n < 5) return {};
  std::vector<int64_t> shuffle_perm(n);
  for (size_t k = 0; k < n; ++k) shuffle_perm[k] = static_cast<int64_t>(k);
  std::swap(shuffle_perm[n - 4], shuffle_perm[n - 3]);
  if (shuffle_perm != transpose_dim) return {};
  const int64_t channels_per_group = (*reshape0_shape)[n - 3], num_groups = (*reshape0_shape)[n - 4];
  int64_t batch = 1;
  for (size_t k = 0; k + 4 < n; ++k) batch *= (*reshape0_shape)[k];
  const int64_t channel = channels_per_group * num_groups;
  const int64_t height = (*reshape0_shape)[n - 2], width = (*reshape0_shape)[n - 1];
  // The weight is a dense channel x channel matrix.
  if (channel > 2048) return {};
  // Its zero weights make NaN of the infinities a constant feeds into the data.
  if (!no_non_finite_const_reaches(ir, reshape0->input(0))) return {};
  // The Reshapes' targets lose their reader: one fed at run time would leave the model.
  if (leaves_graph_input_unread(ir, {reshape0, transpose, reshape1}, {reshape0->input(0)})) return {};

  // The names are fixed ones, kept while free: a user's tensor of that name keeps its values.
  const std::string new_reshape0_name = oper_name_join(ir, transpose->name(), "_2_conv_reshape0");
  const std::string new_reshape0_shape_name = oper_name_join(ir, new_reshape0_name, "_shape");
  ir.set_const(new_reshape0_shape_name, Tensor({4}, std::vector<int64_t>{batch, channel, height, width}));
  std::vector<double> weight_np(static_cast<size_t>(channel * channel), 0.0);
  for (int64_t k = 0; k < channel; ++k)
    weight_np[static_cast<size_t>(k * channel + (k % num_groups) * channels_per_group + k / num_groups)] = 1.0;
  const std::string conv_name = oper_name_join(ir, transpose->name(), "_2_conv");
  const std::string w_name = oper_name_join(ir, conv_name, "_weight");
  ir.set_const(w_name, weight_like(ir, reshape0->input(0), {channel, channel, 1, 1}, weight_np));
  const std::string new_reshape1_name = oper_name_join(ir, conv_name, "_reshape1");
  const std::string new_reshape1_shape_name = oper_name_join(ir, new_reshape1_name, "_shape");
  ir.set_const(new_reshape1_shape_name,
               Tensor({static_cast<int64_t>(reshape1_shape->size())}, std::vector<int64_t>(*reshape1_shape)));
  Graph g(ir);
  g.op("Reshape", {reshape0->input(0), new_reshape0_shape_name}, OpOutputs::of(new_reshape0_name), std::nullopt,
       new_reshape0_name);
  g.op("Conv", {new_reshape0_name, w_name}, OpOutputs::of(conv_name), std::nullopt, conv_name,
       {{"auto_pad", AttrValue("NOTSET")},
        {"strides", AttrValue(std::vector<int64_t>{1, 1})},
        {"kernel_shape", AttrValue(std::vector<int64_t>{1, 1})},
        {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})}});
  g.op("Reshape", {conv_name, new_reshape1_shape_name}, OpOutputs::of(reshape1->output(0)), std::nullopt,
       new_reshape1_name);
  RuleResult res;
  res.nodes_rm = {reshape0, transpose, reshape1};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
