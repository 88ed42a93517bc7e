// The layout change in front of a ScatterND moved behind it, so that Transposes gather and
// cancel further down.
#include <algorithm>
#include <memory>

#include "api/node_kit/node_kit.h"
#include "api/rules/swap/swap_rules.h"
#include "api/vexo_utils/perm.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

bool is_layout_op(const NodeProto* n) { return n->op_type() == "Reshape" || n->op_type() == "Transpose"; }

}  // namespace

// Before:  x -> Reshape/Transpose(P) -> d ─┐
//          u -> Reshape/Transpose(P) -> v ─┴─ ScatterND(d, idx, v) -> y
// After:   x, u -> ScatterND(x, idx', u) -> y_tp -> Transpose(P) -> y
// The coordinates in idx are translated into the layout before P; a constant data input
// is transposed back by P's inverse.
RuleResult _p_swap_reshape_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const NodeProto& in_reshape = *nodes[0];
  const NodeProto& scatternd = *nodes[1];
  if (scatternd.input_size() != 3) return {};
  const Nodes nods = ir.pre_nodes(in_reshape);
  if (!nods.empty() && nods[0]->op_type() == "Reshape") return {};

  for (const std::string& name : scatternd.input())
    if (!known_ishape(ir, name)) return {};
  for (const std::string& name : in_reshape.input())
    if (!known_ishape(ir, name)) return {};
  const bool data_is_const = ir.consts.count(scatternd.input(0)) > 0;
  const bool indices_is_const = ir.consts.count(scatternd.input(1)) > 0;
  const bool updates_is_const = ir.consts.count(scatternd.input(2)) > 0;
  const auto layout_before = [&](const std::string& name) {
    const Nodes pre = ir.pre_nodes(name);
    return pre.size() == 1 && is_layout_op(pre[0]);
  };
  const bool tp_before_data = layout_before(scatternd.input(0));
  const bool tp_before_updates = layout_before(scatternd.input(2));
  if (!indices_is_const || !(data_is_const || tp_before_data) || !(updates_is_const || tp_before_updates)) return {};
  if (updates_is_const) return {};

  std::vector<Perm> perms;
  for (int i : {0, 2}) {
    if (i == 0 && !tp_before_data) continue;
    const NodeProto& pre = *ir.pre_nodes(scatternd.input(i))[0];
    if (pre.op_type() == "Reshape") {
      const std::optional<IntShape> a = known_ishape(ir, pre.input(0)), b = known_ishape(ir, pre.output(0));
      if (!a || !b) return {};
      const Perm eq = get_equivalent_perm_for_reshape(*a, *b);
      if (eq.empty()) return {};
      perms.push_back(eq);
    } else {
      perms.push_back(attr_ints(ir, pre, "perm"));
    }
  }
  const Perm P = perms[0];
  for (const Perm& p : perms)
    if (p != P) return {};
  Perm R(P.size());
  for (size_t a = 0; a < P.size(); ++a)
    R[a] = std::find(P.begin(), P.end(), static_cast<int64_t>(a)) - P.begin();

  const Tensor indices = *ir.get_const(scatternd.input(1));
  if (indices.ndim() == 0) return {};
  const size_t k = static_cast<size_t>(indices.shape().back());
  if (k > R.size()) return {};
  Perm S(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(k));
  Perm S_sorted = S;
  std::sort(S_sorted.begin(), S_sorted.end());
  for (size_t i = 0; i < k; ++i)
    if (S_sorted[i] != static_cast<int64_t>(i)) return {};
  // The translation is defined for a grid of k axes of coordinate tuples only, and a
  // constant data input must have P's rank.
  if (indices.ndim() != k + 1) return {};
  if (data_is_const && ir.get_const(scatternd.input(0))->ndim() != P.size()) return {};

  // Columns: new column c is old column S[c]; then the grid axes in the order S.
  FoldValues iv = FoldValues::of(indices);
  {
    FoldValues cols = iv;
    const size_t rows = iv.size() / k;
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < k; ++c) cols.v[r * k + c] = iv.v[r * k + static_cast<size_t>(S[c])];
    Perm axes = S;
    axes.push_back(static_cast<int64_t>(k));
    iv = fold_transpose(cols, axes);
  }
  // The copy's constants are its own where other nodes read them too.
  auto new_scatternd = std::make_unique<NodeProto>(scatternd);
  ir.set_const(rewrite_const_input(ir, *new_scatternd, 1, "_sw", quant_tab), iv.tensor());
  RuleResult res;
  for (int i : {0, 2}) {
    if (ir.consts.count(scatternd.input(i))) {
      const Tensor value = transpose_const(*ir.get_const(scatternd.input(i)), R);
      ir.set_const(rewrite_const_input(ir, *new_scatternd, static_cast<size_t>(i), "_sw", quant_tab), value);
      continue;
    }
    NodeProto* pre = ir.pre_nodes(scatternd.input(i))[0];
    new_scatternd->set_input(i, pre->input(0));
    // A producer others read stays for them; one feeding both inputs goes once.
    const Nodes& readers = ir.next_nodes(pre->output(0));
    const bool only_here =
        std::all_of(readers.begin(), readers.end(), [&](const NodeProto* n) { return n == &scatternd; }) &&
        !is_model_output(ir, pre->output(0));
    if (only_here && std::find(res.nodes_rm.begin(), res.nodes_rm.end(), pre) == res.nodes_rm.end())
      res.nodes_rm.push_back(pre);
  }
  const std::string mid = oper_name_join(ir, scatternd.output(0), "-tp");
  auto new_transpose = std::make_unique<NodeProto>();
  new_transpose->set_op_type("Transpose");
  new_transpose->set_name(node_name_join(ir, scatternd.name(), "_tp"));
  new_transpose->add_input(mid);
  new_transpose->add_output(scatternd.output(0));
  ir.set_attr(*new_transpose, "perm", AttrValue(P));
  new_scatternd->set_output(0, mid);
  // The ScatterND is replaced by its rewired copy rather than edited in place, so the
  // graph's reader lists stay exact until the pass rebuilds them.
  res.nodes_rm.push_back(nodes[1]);
  res.nodes_add.push_back(std::move(new_scatternd));
  res.nodes_add.push_back(std::move(new_transpose));
  return res;
}

}  // namespace vexo::rules_swap
