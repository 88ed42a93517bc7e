// Reductions that drop dimensions change the rank mid-graph; keeping them and reshaping
// afterwards lets the tensors around stay 4-D.
#include "api/rules/dims/dims_rules.h"

#include <algorithm>

#include "api/model_net/graph_edit_readers.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X -> ReduceMean(keepdims 0) -> Y[1, 64]
// After:   X -> ReduceMean(keepdims 1) -> Reshape([1, 64]) -> Y
// ArgMax/ArgMin give int64, which the NPU does not reshape: the Reshape goes after the chain
// of single-consumer Casts behind them, and the tensors of that chain keep the dimensions.
RuleResult _p_convert_keepdims_to_1(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* nod = nodes[0];
  if (ir.get_attr(*nod, "keepdims").as_int() == 1) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, *nod)) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, nod->output(0));
  if (!o_shape) return {};
  NodeProto* _node = nod;
  std::vector<std::string> _outputs_need_set_shape;
  std::vector<int64_t> new_i_shape;
  if (nod->op_type() == "ArgMax" || nod->op_type() == "ArgMin") {
    for (;;) {
      // A model output keeps the shape it is declared with: the Reshape goes before it.
      if (is_model_output(ir, _node->output(0))) break;
      const std::vector<NodeProto*> next = ir.next_nodes(*_node);
      if (next.size() != 1 || next[0]->op_type() != "Cast") break;
      _outputs_need_set_shape.push_back(_node->output(0));
      _node = next[0];
    }
    if (_node != nod) {
      // The kept shape needs the input's; without it nothing is changed.
      const std::optional<IntShape> i_shape = known_ishape(ir, nod->input(0));
      if (!i_shape) return {};
      const int64_t rank = static_cast<int64_t>(i_shape->size());
      int64_t axis = ir.get_attr(*nod, "axis").as_int();
      if (axis < 0) axis += rank;
      if (axis < 0 || axis >= rank) return {};
      new_i_shape = *i_shape;
      new_i_shape[static_cast<size_t>(axis)] = 1;
    }
  }

  for (const std::string& name : _outputs_need_set_shape) ir.set_shape(name, Shape(new_i_shape.begin(), new_i_shape.end()));
  Graph g(ir);
  const std::string fresh = g.op("Reshape", {Absent{}, *o_shape}, OpOutputs::of(_node->output(0))).name;
  // A Cast behind the ArgMax is no matched node: the firing holds it for the write.
  rewrite_held(*_node, [&](NodeProto& n) { n.set_output(0, fresh); });
  ir.set_attr(*nod, "keepdims", AttrValue(int64_t{1}));
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
