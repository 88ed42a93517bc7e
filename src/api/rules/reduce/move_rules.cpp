// Chains that only move data, replaced by fewer nodes: a Transpose absorbed into the
// Transpose behind a Reshape, a Split joined again as a Reshape, a strided 1x1 pool as a Gather.
#include <algorithm>
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  a -> Transpose(perm0) -> b -> Reshape -> c -> Transpose(perm1) -> d
// After:   a -> Reshape -> c' -> Transpose(perm1_new) -> d
// when the rank-keeping Reshape maps each dimension of b onto a group of dimensions of c,
// so that reshaping a directly gives c with its dimensions reordered.
RuleResult _p_fuse_transpose_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* transpose0 = nodes[0];
  NodeProto* reshape = nodes[1];
  NodeProto* transpose1 = nodes[2];
  if (reshape->input_size() < 2 || reshape->input(0) != transpose0->output(0)) return {};
  if (transpose1->input(0) != reshape->output(0)) return {};
  const std::optional<IntShape> mid1_shape = known_ishape(ir, reshape->input(0));
  if (!mid1_shape) return {};
  const std::optional<IntShape> mid2_shape = known_ishape(ir, reshape->output(0));
  if (!mid2_shape) return {};
  if (mid1_shape->size() != mid2_shape->size()) return {};
  const std::vector<std::vector<int64_t>> map_fuse = calc_map_fuse(*mid1_shape, *mid2_shape);
  if (map_fuse.empty()) return {};
  const std::vector<int64_t> perm0 = attr_ints(ir, *transpose0, "perm");
  const std::vector<int64_t> perm1 = attr_ints(ir, *transpose1, "perm");
  const size_t rank = mid2_shape->size();
  if (!is_perm_of(perm0, mid1_shape->size()) || map_fuse.size() != perm0.size() || !is_perm_of(perm1, rank)) return {};

  std::vector<std::vector<int64_t>> map0(perm0.size());
  for (size_t i = 0; i < perm0.size(); ++i) {
    const int64_t p = perm0[i];
    if (p < 0 || p >= static_cast<int64_t>(perm0.size())) return {};
    if (!map_fuse[i].empty()) map0[static_cast<size_t>(p)] = map_fuse[i];
  }
  std::vector<int64_t> order;  // L
  for (const auto& m : map0) order.insert(order.end(), m.begin(), m.end());
  if (order.size() != rank) return {};
  std::vector<int64_t> perm0_new(rank, -1);
  for (size_t k = 0; k < rank; ++k) {
    const int64_t v = order[k];
    if (v < 0 || v >= static_cast<int64_t>(rank) || perm0_new[static_cast<size_t>(v)] != -1) return {};
    perm0_new[static_cast<size_t>(v)] = static_cast<int64_t>(k);
  }
  std::vector<int64_t> perm1_new;
  for (int64_t p : perm1) {
    if (p < 0 || p >= static_cast<int64_t>(rank)) return {};
    perm1_new.push_back(perm0_new[static_cast<size_t>(p)]);
  }
  const std::optional<IntShape> out_shape = known_ishape(ir, transpose1->output(0));
  if (!out_shape || out_shape->size() != rank) return {};
  std::vector<int64_t> mid_shape(rank, 0);
  for (size_t k = 0; k < rank; ++k) mid_shape[static_cast<size_t>(perm1_new[k])] = (*out_shape)[k];

  reshape->set_input(0, transpose0->input(0));
  const std::string shape_name = rewrite_const_input(ir, *reshape, 1, "_shape", quant_tab);
  ir.set_const(shape_name, Tensor(Tensor::Shape{static_cast<int64_t>(rank)}, mid_shape));
  ir.set_shape(reshape->output(0), to_shape(mid_shape));
  ir.set_attr(*transpose1, "perm", AttrValue(perm1_new));
  RuleResult res;
  res.nodes_rm = {transpose0};
  return res;
}

// Before:  X -> Split(axis s) -> [pieces in order] -> Concat(axis c) -> Y
// After:   X -> Reshape(shape of Y) -> Y
// when the pair keeps the row-major element order: equal axes; c before s with only 1s
// from c up to s; or s before c with pieces of size 1 and only 1s between them.
RuleResult _p_replace_split_concat_by_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* split = nodes[0];
  NodeProto* concat = nodes[1];
  if (split->output_size() != concat->input_size()) return {};
  for (int i = 0; i < split->output_size(); ++i)
    if (split->output(i) != concat->input(i)) return {};
  const int64_t split_axis = ir.get_attr(*split, "axis").as_int();
  const int64_t concat_axis = ir.get_attr(*concat, "axis").as_int();
  const std::optional<IntShape> i_shape = known_ishape(ir, split->input(0));
  if (!i_shape) return {};
  // Axes compare as stored; the operator correction leaves them non-negative.
  if (split_axis < 0 || concat_axis < 0) return {};
  auto prod = [&](int64_t from, int64_t to) {
    int64_t p = 1;
    for (int64_t k = from; k < to; ++k) p *= (*i_shape)[static_cast<size_t>(k)];
    return p;
  };
  if (split_axis >= static_cast<int64_t>(i_shape->size())) return {};
  if (concat_axis < split_axis) {
    if (prod(concat_axis, split_axis) != 1) return {};
  } else if (split_axis < concat_axis) {
    if (concat_axis > static_cast<int64_t>(i_shape->size())) return {};
    // Sizes computed at run time have no values to read here.
    if (computed_input(ir, *split, 1)) return {};
    const std::vector<int64_t> split_split = split_sizes(ir, *split);
    int64_t sizes = 1;
    for (int64_t s : split_split) sizes *= s;
    if (split_split.empty() || sizes != 1) return {};
    if (prod(split_axis + 1, concat_axis) != 1) return {};
  }
  const std::string out_name = concat->output(0);
  const std::optional<IntShape> out_shape = known_ishape(ir, out_name);
  if (!out_shape) return {};
  // Sizes fed at run time would lose their reader.
  if (leaves_graph_input_unread(ir, {split, concat}, {split->input(0)})) return {};

  Graph g(ir);
  g.op("Reshape", {split->input(0), *out_shape}, OpOutputs::of(out_name), std::nullopt, split->name() + "_2rs");
  RuleResult res;
  res.nodes_rm = {split, concat};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> MaxPool / AveragePool(1x1, no pads, strides [1, s] or [s, 1]) -> Y
// After:   X -> Gather(every s-th position along W or H) -> Y
RuleResult _p_replace_step_pick_pool_to_gather(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* pool = nodes[0];
  const std::optional<IntShape> in_shape = known_ishape(ir, pool->input(0));
  const std::vector<int64_t> kernel_shape = attr_ints(ir, *pool, "kernel_shape");
  const std::vector<int64_t> strides = attr_ints(ir, *pool, "strides");
  const std::vector<int64_t> pads = attr_ints(ir, *pool, "pads");
  if (kernel_shape != std::vector<int64_t>{1, 1} || pads != std::vector<int64_t>{0, 0, 0, 0}) return {};
  // SAME pads are worked out from the sizes, and a stride past the window makes their total
  // negative: onnxruntime then starts the picks past position 0.
  const std::string auto_pad = attr_str(ir, *pool, "auto_pad").value_or("NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID") return {};
  if (std::count(strides.begin(), strides.end(), 1) != 1 || strides.size() != 2) return {};
  const size_t u = strides[0] == 1 ? 0 : 1;
  const int64_t step = strides[1 - u];
  const size_t gather_axis = (1 - u) + 2;
  if (step <= 0) return {};
  if (!in_shape || in_shape->size() != 4 || (*in_shape)[gather_axis] % step != 0) return {};
  // Rounding the output size up adds a window past the last pick.
  if (attr_int(ir, *pool, "ceil_mode", 0) != 0 && ((*in_shape)[gather_axis] - 1) % step != 0) return {};
  // The positions of the maxima have no Gather counterpart.
  for (int k = 1; k < pool->output_size(); ++k)
    if (!pool->output(k).empty() && (!ir.next_nodes(pool->output(k)).empty() || is_model_output(ir, pool->output(k))))
      return {};

  std::vector<int64_t> gather_index;
  for (int64_t i = 0; i < (*in_shape)[gather_axis]; i += step) gather_index.push_back(i);
  Graph g(ir);
  g.op("Gather", {pool->input(0), Tensor(Tensor::Shape{static_cast<int64_t>(gather_index.size())}, gather_index)},
       OpOutputs::of(pool->output(0)), std::nullopt, pool->name() + "_2gather",
       {{"axis", static_cast<int64_t>(gather_axis)}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
