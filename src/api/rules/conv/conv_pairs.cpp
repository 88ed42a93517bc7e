// Convolution pairs that cancel each other.
#include "api/node_kit/node_kit.h"
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

// Before:  X -> Conv 1x1(W) -> Conv 1x1(Wᵀ) -> Y      W a channel permutation, Y shaped as X
// After:   X -> Reshape(shape of X) -> Y
// The channel-alignment rules put such 0/1 convolutions around unaligned Concats and Splits;
// where a Concat and a Split meet, the two in between cancel.
RuleResult _p_fuse_two_1x1_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv0 = nodes[0];
  NodeProto* conv1 = nodes[1];
  const std::optional<IntShape> i_shape = known_ishape(ir, conv0->input(0));
  if (!i_shape || i_shape->size() != 4) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, conv1->output(0));
  if (!o_shape || *o_shape != *i_shape) return {};
  if (conv0->input_size() != 2 || conv1->input_size() != 2) return {};
  if (!ir.same_attr(*conv0, *conv1)) return {};
  if (attr_ints(ir, *conv0, "dilations") != std::vector<int64_t>{1, 1}) return {};
  if (attr_ints(ir, *conv0, "kernel_shape") != std::vector<int64_t>{1, 1}) return {};
  if (attr_ints(ir, *conv0, "pads") != std::vector<int64_t>{0, 0, 0, 0}) return {};
  if (attr_ints(ir, *conv0, "strides") != std::vector<int64_t>{1, 1}) return {};
  const std::optional<IntShape> w0_shape = known_ishape(ir, conv0->input(1));
  const std::optional<IntShape> w1_shape = known_ishape(ir, conv1->input(1));
  if (!w0_shape || !w1_shape || w0_shape->size() != 4 || w1_shape->size() != 4) return {};
  if ((*w0_shape)[0] != (*w1_shape)[1] || (*w0_shape)[1] != (*w1_shape)[0]) return {};
  const std::optional<Tensor> weight0 = ir.get_const(conv0->input(1));
  const std::optional<Tensor> weight1 = ir.get_const(conv1->input(1));
  if (!weight0 || !weight1) return {};
  // weight1 with its two channel axes exchanged must be weight0, element for element, and
  // weight0 must move each input channel to a channel of its own (0/1, one 1 in each column,
  // at most one in each row): then weight1·weight0 is the identity.
  const FoldValues w0 = FoldValues::of(*weight0), w1 = FoldValues::of(*weight1);
  const int64_t c_out = (*w0_shape)[0], c_in = (*w0_shape)[1];
  std::vector<int64_t> row_ones(static_cast<size_t>(c_out), 0), col_ones(static_cast<size_t>(c_in), 0);
  for (int64_t a = 0; a < c_out; ++a)
    for (int64_t b = 0; b < c_in; ++b) {
      const double x = w0.v[static_cast<size_t>(a * c_in + b)];
      if (x != 0 && x != 1) return {};
      if (x == 1) ++row_ones[static_cast<size_t>(a)], ++col_ones[static_cast<size_t>(b)];
    }
  for (int64_t n : row_ones)
    if (n > 1) return {};
  for (int64_t n : col_ones)
    if (n != 1) return {};
  for (int64_t a = 0; a < c_out; ++a)
    for (int64_t b = 0; b < c_in; ++b)
      if (w0.v[static_cast<size_t>(a * c_in + b)] != w1.v[static_cast<size_t>(b * c_out + a)]) return {};

  Graph g(ir);
  g.op("Reshape", {conv0->input(0), *o_shape}, OpOutputs::of(conv1->output(0)), std::nullopt,
       node_name_join(ir, conv0->name(), "_2reshape"));
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_conv
