// A shuffling Gather exchanged with a neighbouring element-wise node: Gathers sink below
// element-wise nodes and rise through one to stand right below a Split or a Gather, where
// other rules fold them.
#include <algorithm>
#include <memory>
#include <set>

#include "api/rules/swap/swap_rules.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

size_t axis_of(int64_t axis, size_t rank) {
  return static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(rank) : axis);
}

bool made_by_split_or_gather(IRGraph& ir, const NodeProto& node) {
  const Nodes pre = ir.pre_nodes(node);
  return !pre.empty() && (pre[0]->op_type() == "Split" || pre[0]->op_type() == "Gather");
}

}  // namespace

// Gather first:
//   Before:  d -> Gather(idx) -> t -> Add(t, c) -> y
//   After:   d -> Add(d, c') -> t -> Gather(idx) -> y          (c' = c taken by idx^-1)
// Element-wise first:
//   Before:  Split -> s -> Mul(s, c) -> t -> Gather(idx) -> y
//   After:   Split -> s -> Gather(idx) -> t -> Mul(t, c') -> y (c' = c taken by idx)
//   or, when s has extent 1 on the axis, Mul(s, c') -> y alone.
RuleResult _p_swap_gather_elementwise(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const bool gather_first = nodes[0]->op_type() == "Gather";
  const NodeProto& gather = gather_first ? *nodes[0] : *nodes[1];
  const NodeProto& elementwise = gather_first ? *nodes[1] : *nodes[0];
  const NodeProto& first = *nodes[0];
  if (elementwise.input_size() != 2 || gather.input_size() != 2) return {};

  std::vector<Dims> in_shapes;
  for (const std::string& in : elementwise.input()) {
    const std::optional<IntShape> s = known_ishape(ir, in);
    if (!s) return {};
    in_shapes.push_back(*s);
  }
  const std::optional<IntShape> gather_in = known_ishape(ir, gather.input(0));
  if (!gather_in) return {};
  const Dims& gather_in_shape = *gather_in;
  for (const Dims& s : in_shapes)
    if (s.size() != gather_in_shape.size()) return {};

  if (gather_first == made_by_split_or_gather(ir, first)) return {};
  if (ir.next_nodes(first).size() != 1 || is_model_output(ir, first.output(0))) return {};

  const std::optional<Tensor> index_t = ir.get_const(gather.input(1));
  // Only a flat, non-empty index keeps the rank the element-wise node broadcasts with.
  if (!index_t || index_t->ndim() != 1 || index_t->numel() == 0) return {};
  const std::vector<int64_t> gather_index = const_ints(*index_t);
  const int64_t rank = static_cast<int64_t>(gather_in_shape.size());
  const int64_t axis_attr = attr_int(ir, gather, "axis", 0);
  if (axis_attr < -rank || axis_attr >= rank) return {};
  const size_t axis = axis_of(axis_attr, gather_in_shape.size());

  const std::set<int64_t> distinct(gather_index.begin(), gather_index.end());
  const int64_t n = static_cast<int64_t>(gather_index.size());
  const bool shuffling_index = static_cast<int64_t>(distinct.size()) == n && n == gather_in_shape[axis];
  if (std::is_sorted(gather_index.begin(), gather_index.end()) && shuffling_index) return {};

  std::optional<int> e_const_in_idx;
  if (ir.consts.count(elementwise.input(0)))
    e_const_in_idx = 0;
  else if (ir.consts.count(elementwise.input(1)))
    e_const_in_idx = 1;
  if (static_cast<int64_t>(distinct.size()) != n) return {};
  if (*distinct.begin() < 0 || *distinct.rbegin() + 1 != n) return {};
  std::vector<int64_t> gather_index_inversed(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) gather_index_inversed[static_cast<size_t>(gather_index[static_cast<size_t>(i)])] = i;

  RuleResult res;
  res.nodes_rm = nodes;
  if (gather_first) {
    // An element-wise node reading the Gather's output twice has no other operand to keep.
    if (elementwise.input(0) == elementwise.input(1)) return {};
    // Risen above a Gather that drops rows, the element-wise node computes rows no range in a
    // calibrated table covers; the float run, whose graph is calibrated afterwards, may move it.
    if (!quant_tab.empty() && !shuffling_index) return {};
    const int another_in_index = elementwise.input(0) == gather.output(0) ? 1 : 0;
    const Dims& other_shape = in_shapes[static_cast<size_t>(another_in_index)];
    std::optional<Tensor> c_new;
    if (other_shape[axis] != 1) {
      if (e_const_in_idx != another_in_index || !shuffling_index) return {};
      c_new = take_along(*ir.get_const(elementwise.input(another_in_index)), gather_index_inversed, axis);
      if (!c_new) return {};
    }
    auto new_e = std::make_unique<NodeProto>(elementwise);
    auto new_gather = std::make_unique<NodeProto>(gather);
    new_e->set_input(1 - another_in_index, gather.input(0));
    if (c_new) ir.set_const(rewrite_const_input(ir, *new_e, static_cast<size_t>(another_in_index), "_sw", quant_tab),
                            *c_new);
    new_e->set_output(0, gather.output(0));
    Dims new_in_shape;
    for (size_t i = 0; i < gather_in_shape.size(); ++i)
      new_in_shape.push_back(std::max(other_shape[i], gather_in_shape[i]));
    ir.set_shape(gather.output(0), Shape(new_in_shape.begin(), new_in_shape.end()), false);
    new_gather->set_input(0, gather.output(0));
    new_gather->set_output(0, elementwise.output(0));
    res.nodes_add.push_back(std::move(new_e));
    res.nodes_add.push_back(std::move(new_gather));
    return res;
  }

  if (!e_const_in_idx) return {};
  const int feature_in_idx = 1 - *e_const_in_idx;
  const Dims& feature_shape = in_shapes[static_cast<size_t>(feature_in_idx)];
  const Dims& const_shape = in_shapes[static_cast<size_t>(*e_const_in_idx)];
  const bool one_node = feature_shape[axis] == 1;
  if (!one_node) {
    if (!shuffling_index) return {};
    // The Gather's output takes the feature's shape: the constant must not widen it.
    const std::optional<IntShape> mid = known_ishape(ir, elementwise.output(0));
    if (!mid || *mid != feature_shape) return {};
  }
  std::optional<Tensor> c_new;
  if (const_shape[axis] != 1) {
    c_new = take_along(*ir.get_const(elementwise.input(*e_const_in_idx)), gather_index, axis);
    if (!c_new) return {};
  }
  auto new_e = std::make_unique<NodeProto>(elementwise);
  if (c_new)
    ir.set_const(rewrite_const_input(ir, *new_e, static_cast<size_t>(*e_const_in_idx), "_sw", quant_tab), *c_new);
  if (one_node) {
    new_e->set_output(0, gather.output(0));
    res.nodes_add.push_back(std::move(new_e));
    return res;
  }
  auto new_gather = std::make_unique<NodeProto>(gather);
  new_gather->set_input(0, elementwise.input(feature_in_idx));
  new_gather->set_output(0, elementwise.output(0));
  ir.set_shape(elementwise.output(0), Shape(feature_shape.begin(), feature_shape.end()));
  new_e->set_input(feature_in_idx, elementwise.output(0));
  new_e->set_output(0, gather.output(0));
  res.nodes_add.push_back(std::move(new_gather));
  res.nodes_add.push_back(std::move(new_e));
  return res;
}

}  // namespace vexo::rules_swap
