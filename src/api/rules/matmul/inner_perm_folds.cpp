// A channel shuffle behind a node with a constant weight, done once on the weight:
// reordering output channels is reordering the weight (and bias) along its output-channel
// axis. Exporters leave such shuffles as Reshape, Transpose after a Conv or a product.
#include <algorithm>

#include "api/rules/matmul/matmul_rules.h"
#include "api/vexo_utils/gather_split.h"
#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

// Before:  X -> Conv|exDotProduct(W, b) -> Reshape(split C) -> Transpose(shuffle) -> Y
// After:   X -> Conv|exDotProduct(W[idx], b[idx]) -> Reshape -> [Transpose(other axes)] -> Y
RuleResult _p_merge_weight_inner_perm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod = nodes[0];
  NodeProto* rs = nodes[1];
  NodeProto* tp = nodes[2];
  const bool is_conv = nod->op_type() == "Conv";
  std::string const_name;
  if (is_conv) {
    if (nod->input_size() > 1 && ir.consts.count(nod->input(1))) const_name = nod->input(1);
  } else if (nod->op_type() == "exDotProduct") {
    if (ir.consts.count(nod->input(0))) const_name = nod->input(0);
    // When both operands are constant, this second test overrides the first, so input 1 is the one
    // that gets permuted.
    if (nod->input_size() > 1 && ir.consts.count(nod->input(1))) const_name = nod->input(1);
  }
  if (const_name.empty()) return {};
  // One constant on both operands would be permuted for both.
  if (!is_conv && nod->input(0) == nod->input(1)) return {};
  const size_t const_idx = (!is_conv && nod->input(1) == const_name) || is_conv ? 1 : 0;
  const std::optional<IntShape> shape_1 = known_ishape(ir, nod->output(0));
  const std::optional<IntShape> shape_2 = known_ishape(ir, rs->output(0));
  const std::optional<IntShape> shape_3 = known_ishape(ir, tp->output(0));
  if (!shape_1 || !shape_2 || !shape_3) return {};
  // The output axis that the weight's columns land on: axis 1 for a Conv or for a constant at
  // input 0 of an exDotProduct, axis 3 for a constant at input 1.
  const size_t shuffle_axis = !is_conv && const_idx == 1 ? 3 : 1;
  // The rank is tested before the axis is read. A single channel leaves nothing to reorder.
  if (shape_1->size() <= shuffle_axis || (*shape_1)[shuffle_axis] == 1) return {};
  const int64_t channels = (*shape_1)[shuffle_axis];

  const ReshapeParts ind_part = seperate_independent_part_for_reshape(*shape_1, *shape_2);
  std::vector<int64_t> out_axes, out_axes_non_s1;
  bool found = false;
  for (const ReshapePart& part : ind_part) {
    std::vector<int64_t> in_non_s1, out_non_s1;
    for (int64_t a : part.in_axes)
      if ((*shape_1)[static_cast<size_t>(a)] != 1) in_non_s1.push_back(a);
    for (int64_t a : part.out_axes)
      if ((*shape_2)[static_cast<size_t>(a)] != 1) out_non_s1.push_back(a);
    // The shuffle axis must be split on its own. If the Reshape mixed it with another axis larger
    // than 1, the reordering would also depend on that axis and could not be written as one index
    // list over the channels.
    if (in_non_s1 == std::vector<int64_t>{static_cast<int64_t>(shuffle_axis)} && out_non_s1.size() >= 2) {
      out_axes = part.out_axes;
      out_axes_non_s1 = out_non_s1;
      found = true;
      break;
    }
  }
  if (!found) return {};
  const std::vector<int64_t> perm = attr_ints(ir, *tp, "perm");
  if (!is_perm_of(perm, shape_2->size()) || perm.size() != shape_3->size()) return {};
  auto contains = [](const std::vector<int64_t>& v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  std::vector<int64_t> axes_perm, axes_non_s1_perm;
  for (int64_t p : perm) {
    if (contains(out_axes, p)) axes_perm.push_back(p);
    if (contains(out_axes_non_s1, p)) axes_non_s1_perm.push_back(p);
  }
  // Moving axes of size 1 does not change the order of elements, so only the larger split axes
  // decide whether there is a shuffle at all.
  if (std::is_sorted(axes_non_s1_perm.begin(), axes_non_s1_perm.end())) return {};
  std::vector<int64_t> current_inner_shape;
  for (int64_t a : out_axes_non_s1) current_inner_shape.push_back((*shape_2)[static_cast<size_t>(a)]);
  // Ranks the permuted axes from 0, since the index list is built over the split axes alone: axes
  // {2, 1} become {1, 0}.
  std::vector<int64_t> axes_non_s1_perm_init_from_0;
  for (int64_t a : axes_non_s1_perm)
    axes_non_s1_perm_init_from_0.push_back(
        std::count_if(axes_non_s1_perm.begin(), axes_non_s1_perm.end(), [&](int64_t b) { return b < a; }));
  // Entry j is the old channel that ends up at position j. With 6 channels split as [2, 3] and the
  // two axes swapped, the list is 0, 3, 1, 4, 2, 5.
  const std::vector<int64_t> gather_index = transposed_arange(current_inner_shape, axes_non_s1_perm_init_from_0);
  if (static_cast<int64_t>(gather_index.size()) != channels) return {};

  const std::optional<IntShape> w_shape = known_ishape(ir, const_name);
  if (is_conv) {
    // A 1-D convolution's weight, or a grouped one whose shuffle moves channels into another
    // group (each output channel reads its own group's inputs): left alone.
    if (!w_shape || w_shape->size() < 4) return {};
    const int64_t group = ir.get_attr(*nod, "group").as_int();
    if (group < 1 || channels % group != 0) return {};
    const int64_t per_group = channels / group;
    // With 6 channels in 2 groups, that same list puts channel 3 (group 1) at position 1 (group
    // 0), so the rule declines.
    for (size_t j = 0; j < gather_index.size(); ++j)
      if (gather_index[j] / per_group != static_cast<int64_t>(j) / per_group) return {};
  } else if (!w_shape || w_shape->size() != 4) {
    return {};
  }
  std::optional<Tensor> new_bias;
  if (nod->input_size() > 2 && !nod->input(2).empty()) {
    const std::string& bias_name = nod->input(2);
    if (!is_conv) {
      const std::optional<IntShape> bias_shape = known_ishape(ir, bias_name);
      if (!bias_shape || bias_shape->size() > 4) return {};
      // Left-padded to rank 4, as broadcasting aligns it, so that shuffle_axis indexes it
      // directly: [6] becomes [1, 1, 1, 6], which varies along axis 3 but not along axis 1.
      IntShape align_bias_shape(4 - bias_shape->size(), 1);
      align_bias_shape.insert(align_bias_shape.end(), bias_shape->begin(), bias_shape->end());
      int64_t count = 1;
      for (int64_t d : align_bias_shape) count *= d;
      // A bias of size 1 along the shuffle axis adds the same value to every channel, so it stays
      // as it is, even when it is computed by another node.
      const bool single_value = count == 1 || align_bias_shape[shuffle_axis] == 1;
      const std::optional<Tensor> bias = ir.get_const(bias_name);
      if (!bias && !single_value) return {};
      if (bias && !single_value) {
        new_bias = take_along(bias->clone().reshape(align_bias_shape), gather_index, shuffle_axis);
        if (!new_bias) return {};
      }
    } else {
      if (!ir.consts.count(bias_name)) return {};
      new_bias = take_along(*ir.get_const(bias_name), gather_index, 0);
      if (!new_bias) return {};
    }
  }
  // Output channels are axis 0 of a Conv weight and axis 3 of either exDotProduct operand. This is
  // the last step that can decline; the graph is written only after it, so a refusal leaves the
  // node and its constants untouched.
  const std::optional<Tensor> new_weight = take_along(*ir.get_const(const_name), gather_index, is_conv ? 0 : 3);
  if (!new_weight) return {};

  if (new_bias) {
    const std::string b = rewrite_const_input(ir, *nod, 2, "_perm", quant_tab);
    ir.set_const(b, *new_bias);
    clean_min_max(quant_tab, b);
  }
  const std::string w = rewrite_const_input(ir, *nod, const_idx, "_perm", quant_tab);
  ir.set_const(w, *new_weight);
  clean_min_max(quant_tab, w);

  std::vector<int64_t> inner_shape;
  for (int64_t a : axes_perm) inner_shape.push_back((*shape_2)[static_cast<size_t>(a)]);
  std::vector<int64_t> sorted_axes = axes_perm;
  std::sort(sorted_axes.begin(), sorted_axes.end());
  // The Reshape now produces the split axes already in permuted order: [1, 2, 3, H, W] with perm
  // {0, 2, 1, 3, 4} becomes [1, 3, 2, H, W]. Size-1 axes are included here, unlike in the index
  // list.
  IntShape new_shape_2 = *shape_2;
  for (size_t k = 0; k < sorted_axes.size(); ++k) new_shape_2[static_cast<size_t>(sorted_axes[k])] = inner_shape[k];
  std::vector<int64_t> new_perm = perm;
  // Renames the split axes to their new places, leaving only the movement of the other axes. In
  // the example perm becomes the identity; {0, 3, 4, 2, 1} would become {0, 3, 4, 1, 2}, which
  // still moves the channels last.
  for (int64_t& p : new_perm) {
    const auto it = std::find(axes_perm.begin(), axes_perm.end(), p);
    if (it != axes_perm.end()) p = sorted_axes[static_cast<size_t>(it - axes_perm.begin())];
  }

  Graph g(ir);
  // Copied only after the inputs were rewritten, so that the copy reads the permuted constants.
  g.nodes.push_back(std::make_unique<NodeProto>(*nod));
  const std::string nod_out = nod->output(0);
  if (std::is_sorted(new_perm.begin(), new_perm.end())) {
    g.op("Reshape", {nod_out, new_shape_2}, OpOutputs::of(tp->output(0)), std::nullopt, tp->name());
  } else {
    g.op("Reshape", {nod_out, new_shape_2}, OpOutputs::of(rs->output(0)), std::nullopt, rs->name());
    g.op("Transpose", {rs->output(0)}, OpOutputs::of(tp->output(0)), std::nullopt, tp->name(),
         {{"perm", AttrValue(new_perm)}});
    // The intermediate tensor keeps its name but now has the permuted layout, so its recorded
    // shape must be replaced.
    ir.set_shape(rs->output(0), Shape(new_shape_2.begin(), new_shape_2.end()), false);
  }
  RuleResult res;
  res.nodes_rm = nodes;
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

}  // namespace vexo::rules_matmul
