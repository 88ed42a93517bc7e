// Transposes that cancel or merge with the Transpose feeding them.
#include <algorithm>

#include "api/rules/reduce/reduce_rules.h"

#include "api/vexo_utils/perm.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

std::vector<int64_t> inverse_perm(const std::vector<int64_t>& perm) {
  std::vector<int64_t> inv(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) inv[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
  return inv;
}

}  // namespace

// Before:  X -> Transpose(p) -> Transpose(q) -> Y     (q undoes p, up to axes of extent 1)
//                           \-> Relu
// After:   X -> Y,  X -> Transpose(p) -> Relu          (the root goes too once nothing reads it)
RuleResult _p_bypass_two_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* transpose0 = nodes[0];
  const std::vector<int64_t> perm = attr_ints(ir, *transpose0, "perm");
  // The inverse takes each entry as a position: a perm that names an axis twice or one
  // outside 0..n-1 has none.
  if (!is_perm_of(perm, perm.size())) return {};
  const std::vector<int64_t> perm_inv = inverse_perm(perm);
  const std::vector<NodeProto*> branches = ir.next_nodes(*transpose0);

  RuleResult res;
  for (NodeProto* tp : branches) {
    // A Transpose inside an If branch stays: the branch keeps reading the root's output.
    if (tp->op_type() != "Transpose" || !in_node_list(ir, *tp)) continue;
    if (is_model_output(ir, tp->output(0))) continue;
    const std::vector<int64_t> perm_out = attr_ints(ir, *tp, "perm");
    // Without a recorded shape there is no equivalent permutation, so no bypass. The axes of
    // extent 1 that make two orders equivalent must be so in every input shape set.
    const std::optional<std::vector<IntShape>> in_shapes = ishapes_of_every_set(ir, tp->input(0));
    if (!in_shapes) continue;
    // Its equivalents are read off the shape by the perm's entries.
    if (!std::all_of(in_shapes->begin(), in_shapes->end(),
                     [&](const IntShape& s) { return is_perm_of(perm_out, s.size()) && s.size() == perm.size(); }))
      continue;
    bool cancels = true;
    for (const IntShape& in_shape : *in_shapes) {
      bool here = false;
      for (const auto& eq : get_equivalent_perm_for_tp(perm_out, in_shape, std::nullopt)) here = here || eq == perm_inv;
      cancels = cancels && here;
    }
    if (!cancels) continue;
    // Its readers take the root's input, those in branches and bodies too: not where a body
    // declares that name itself.
    if (!bodies_can_read(ir, tp->output(0), transpose0->input(0))) continue;

    rewire_readers(ir, ir.next_nodes(*tp), tp->output(0), transpose0->input(0));
    res.nodes_rm.push_back(tp);
  }
  if (!res.nodes_rm.empty() && res.nodes_rm.size() == branches.size() && !is_model_output(ir, transpose0->output(0)))
    res.nodes_rm.push_back(transpose0);
  return res;
}

// Before:  X -> Transpose(p) -> Transpose(q) -> Y
// After:   X -> Transpose(p∘q) -> Y     (X -> Y when p∘q moves only axes of extent 1)
RuleResult _p_fuse_two_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* transpose0 = nodes[0];
  NodeProto* transpose1 = nodes[1];
  if (is_model_output(ir, transpose0->output(0))) return {};

  const std::vector<int64_t> perm0 = attr_ints(ir, *transpose0, "perm");
  const std::vector<int64_t> perm1 = attr_ints(ir, *transpose1, "perm");
  // perm1's entries index perm0: both must be permutations of one rank.
  if (!is_perm_of(perm0, perm0.size()) || !is_perm_of(perm1, perm0.size())) return {};
  std::vector<int64_t> perm;
  for (int64_t p : perm1) perm.push_back(perm0[static_cast<size_t>(p)]);
  // Without a recorded shape no axis is known to be of extent 1: only the identity leaves
  // the data unchanged.
  // The axes of extent 1 must be so in every input shape set.
  const std::optional<std::vector<IntShape>> in_shapes = ishapes_of_every_set(ir, transpose0->input(0));
  auto unchanged = [&](const std::optional<IntShape>& in_shape) {
    for (size_t vi = 0; vi < perm.size(); ++vi)
      if (!in_shape || vi >= in_shape->size() || (*in_shape)[vi] != 1)
        if (perm[vi] != static_cast<int64_t>(vi)) return false;
    return true;
  };
  bool unchange_perm = unchanged(std::nullopt);
  if (!unchange_perm && in_shapes) {
    unchange_perm = true;
    for (const IntShape& s : *in_shapes) unchange_perm = unchange_perm && unchanged(s);
  }

  RuleResult res;
  // The readers of transpose1 take X, those in branches and bodies too.
  if (unchange_perm && !is_model_output(ir, transpose1->output(0)) &&
      bodies_can_read(ir, transpose1->output(0), transpose0->input(0))) {
    rewire_readers(ir, ir.next_nodes(*transpose1), transpose1->output(0), transpose0->input(0));
    res.nodes_rm = {transpose0, transpose1};
    return res;
  }
  ir.set_attr(*transpose1, "perm", AttrValue(perm));
  transpose1->set_input(0, transpose0->input(0));
  res.nodes_rm = {transpose0};
  return res;
}

}  // namespace vexo::rules_reduce
