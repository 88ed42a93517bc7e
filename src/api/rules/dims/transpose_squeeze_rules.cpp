// A Transpose of five or more output axes loses size-1 axes, front first, until four remain:
// both Reshapes around it only drop or restore those axes, so they move no data.
#include <algorithm>

#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  x[1, 3, 1, 8, 16] -> Transpose(0, 2, 1, 4, 3) -> y[1, 1, 3, 16, 8]
// After:   x -> Reshape[3, 1, 8, 16] -> Transpose(1, 0, 3, 2) -> Reshape[1, 1, 3, 16, 8] -> y
RuleResult _p_squeeze_1_in_nd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() < 1) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, nod)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, nod.input(0)), out_shape = known_ishape(ir, nod.output(0));
  if (!in_shape || !out_shape) return {};
  if (out_shape->size() <= 4) return {};
  if (std::find(out_shape->begin(), out_shape->end(), 1) == out_shape->end()) return {};

  std::vector<size_t> exclude_index;
  for (size_t k = 0; k < out_shape->size(); ++k) {
    if (out_shape->size() - exclude_index.size() == 4) break;
    if ((*out_shape)[k] == 1) exclude_index.push_back(k);
  }
  if (nod.op_type() != "Transpose") return {};
  const std::vector<int64_t> perm = attr_ints(ir, nod, "perm");
  // The perm indexes the input's sizes: one that is no permutation is left for the checker.
  if (perm.size() != out_shape->size() || !is_perm_of(perm, in_shape->size())) return {};

  std::vector<int64_t> perm_remain;
  for (size_t k = 0; k < perm.size(); ++k)
    if (std::find(exclude_index.begin(), exclude_index.end(), k) == exclude_index.end()) perm_remain.push_back(perm[k]);
  std::sort(perm_remain.begin(), perm_remain.end());
  std::vector<int64_t> new_perm;
  for (int64_t p : perm) {
    const auto at = std::find(perm_remain.begin(), perm_remain.end(), p);
    if (at != perm_remain.end()) new_perm.push_back(at - perm_remain.begin());
  }
  IntShape new_in_shape;
  for (int64_t p : perm_remain) new_in_shape.push_back((*in_shape)[static_cast<size_t>(p)]);

  ir.set_attr(nod, "perm", AttrValue(new_perm));
  return reshape_around(ir, nod, new_in_shape, *out_shape, quant_tab);
}

}  // namespace vexo::rules_dims
