// A channel Concat between Reshapes and Transposes, with a spatial extent of 1, joined on a
// non-channel axis instead: the [1, N, C, X] views hold their elements in the order of the
// channel Concat's output, and need none of the channel-alignment Convs. No table lists it.
#include <algorithm>
#include <set>

#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  a[1, 3, 1, 20], b[1, 5, 1, 20] -> Concat(axis 1) -> y[1, 8, 1, 20]
// After:   a -> Reshape[1, 1, 3, 20], b -> Reshape[1, 1, 5, 20] -> Concat(axis 2) -> Reshape -> y
RuleResult _p_swap_concat_axis_avoid_channel_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() < 1) return {};
  // A 0 in a Reshape target copies the input's extent: the views of empty parts break.
  if (touches_empty(ir, nod)) return {};
  const std::optional<IntShape> first = known_ishape(ir, nod.input(0));
  if (ir.get_attr(nod, "axis").as_int() != 1) return {};
  if (!first || first->size() != 4) return {};
  auto reshape_or_transpose = [](const NodeProto* n) { return n->op_type() == "Reshape" || n->op_type() == "Transpose"; };
  const std::vector<NodeProto*> pre = ir.pre_nodes(nod), next = ir.next_nodes(nod);
  if (!std::all_of(pre.begin(), pre.end(), reshape_or_transpose)) return {};
  if (!std::all_of(next.begin(), next.end(), reshape_or_transpose)) return {};
  if (pre.empty() || next.empty()) return {};
  const std::optional<IntShape> out = known_ishape(ir, nod.output(0));
  if (!out || out->size() != 4 || ((*out)[2] != 1 && (*out)[3] != 1)) return {};
  const size_t d = (*out)[2] == 1 ? 2 : 3;
  std::vector<IntShape> views;
  std::set<std::string> consts_seen;
  for (const std::string& inp : nod.input()) {
    const std::optional<IntShape> s = known_ishape(ir, inp);
    if (!s || s->size() != 4 || (*s)[d] != 1) return {};
    // One constant at two positions would be viewed twice.
    if (ir.consts.count(inp) && !consts_seen.insert(inp).second) return {};
    IntShape v = {1};
    for (size_t k = 0; k < 4; ++k)
      if (k != d) v.push_back((*s)[k]);
    views.push_back(v);
  }

  ir.set_attr(nod, "axis", AttrValue(int64_t{2}));
  Graph g(ir);
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    const IntShape& v = views[static_cast<size_t>(i)];
    if (ir.consts.count(inp)) {
      const Tensor value = ir.get_const(inp)->clone().reshape(Tensor::Shape(v.begin(), v.end()));
      ir.set_const(rewrite_const_input(ir, nod, static_cast<size_t>(i), "_view", quant_tab), value);
    } else {
      ir.set_input(nod, i, g.op("Reshape", {inp, v}).name);
    }
  }
  ir.set_output(nod, 0, g.op("Reshape", {Absent{}, *out}, OpOutputs::of(nod.output(0))).name);

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
