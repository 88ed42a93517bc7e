// A Transpose of five or more axes as a 4-D Transpose: input axes that the permutation keeps
// together, in order, merge into one; the trailing axes (the H and W the NPU lays out) are
// left unmerged where full merging would give fewer than four.
#include <algorithm>

#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  x[2, 3, 4, 5, 6] -> Transpose(0, 1, 3, 2, 4) -> y[2, 3, 5, 4, 6]
// After:   x -> Reshape[6, 4, 5, 6] -> Transpose(0, 2, 1, 3) -> Reshape[2, 3, 5, 4, 6] -> y
RuleResult _p_squeeze_nd_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto& transpose = *nodes[0];
  if (transpose.input_size() < 1) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, transpose)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, transpose.input(0)),
                                out_shape = known_ishape(ir, transpose.output(0));
  if (!in_shape || !out_shape) return {};
  const size_t input_ndim = in_shape->size();
  std::vector<int64_t> perm = attr_ints(ir, transpose, "perm");
  if (perm.empty())
    for (size_t k = input_ndim; k-- > 0;) perm.push_back(static_cast<int64_t>(k));
  // The perm indexes the axes' table below: one that is no permutation is left for the checker.
  if (input_ndim < 5 || !is_perm_of(perm, input_ndim)) return {};

  std::vector<bool> squeezeable(input_ndim, false);
  for (size_t i = 1; i < perm.size(); ++i)
    if (perm[i] == perm[i - 1] + 1) squeezeable[static_cast<size_t>(perm[i])] = true;
  auto independent_before = [&](size_t end) {
    return static_cast<size_t>(std::count(squeezeable.begin(), squeezeable.begin() + static_cast<int64_t>(end), false));
  };
  const size_t minimum_dims = independent_before(input_ndim);
  if (minimum_dims == input_ndim || minimum_dims > 4) return {};
  size_t dims_keep = 0;
  if (minimum_dims < 4)
    for (dims_keep = 1; dims_keep < perm.size(); ++dims_keep)
      if (independent_before(input_ndim - dims_keep) + dims_keep == 4) break;
  const size_t dims_merge = input_ndim - dims_keep;

  IntShape new_input_shape;
  int64_t dims_cache = (*in_shape)[0];
  for (size_t k = 1; k < dims_merge; ++k) {
    if (squeezeable[k]) {
      dims_cache *= (*in_shape)[k];
    } else {
      new_input_shape.push_back(dims_cache);
      dims_cache = (*in_shape)[k];
    }
  }
  new_input_shape.push_back(dims_cache);
  new_input_shape.insert(new_input_shape.end(), in_shape->begin() + static_cast<int64_t>(dims_merge), in_shape->end());
  std::vector<int64_t> new_perm = perm;
  for (size_t k = 0; k < dims_merge; ++k)
    if (squeezeable[k]) new_perm.erase(std::find(new_perm.begin(), new_perm.end(), static_cast<int64_t>(k)));
  std::vector<int64_t> sorted_perm = new_perm;
  std::sort(sorted_perm.begin(), sorted_perm.end());
  for (int64_t& p : new_perm) p = std::find(sorted_perm.begin(), sorted_perm.end(), p) - sorted_perm.begin();
  if (new_input_shape.size() != 4 || new_perm.size() != 4) return {};

  Graph g(ir);
  ir.set_input(transpose, 0, g.op("Reshape", {transpose.input(0), new_input_shape}).name);
  ir.set_attr(transpose, "perm", AttrValue(new_perm));
  ir.set_output(transpose, 0, g.op("Reshape", {Absent{}, *out_shape}, OpOutputs::of(transpose.output(0))).name);

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
