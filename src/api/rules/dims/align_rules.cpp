// Element-wise operators with one input of lower rank run on the CPU; giving that input
// four dimensions keeps them on the NPU.
#include "api/rules/dims/dims_rules.h"

#include <memory>

#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  A[1, 3, 224, 224], C[3, 1, 1] -> Mul -> Y[1, 3, 224, 224]
// After:   A, C[1, 3, 1, 1] -> Mul -> Y            (a computed input: Reshape([1, ...]) first)
// Leading ones are the alignment broadcasting already implies.
RuleResult _p_input_align_4D(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod = nodes[0];
  if (nod->input_size() != 2) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, *nod)) return {};
  const std::optional<Shape> out_shape = known_shape(ir, nod->output(0));
  if (!out_shape || out_shape->size() != 4) return {};
  std::optional<size_t> align_index;
  std::vector<int64_t> in_shape;
  for (size_t i = 0; i < 2 && !align_index; ++i) {
    const std::string& in = nod->input(static_cast<int>(i));
    const std::optional<Tensor> c = ir.get_const(in);
    std::optional<IntShape> s;
    if (c) {
      s = IntShape(c->shape().begin(), c->shape().end());
    } else {
      // An unknown shape cannot be aligned.
      s = known_ishape(ir, in);
    }
    if (s && s->size() < 4) {
      align_index = i;
      in_shape = *s;
    }
  }
  if (!align_index) return {};
  std::vector<int64_t> new_align_shape(4 - in_shape.size(), 1);
  new_align_shape.insert(new_align_shape.end(), in_shape.begin(), in_shape.end());

  const std::string& in = nod->input(static_cast<int>(*align_index));
  if (std::optional<Tensor> c = ir.get_const(in)) {
    const std::string name = rewrite_const_input(ir, *nod, *align_index, "_4d", quant_tab);
    ir.set_const(name, c->reshape(Tensor::Shape(new_align_shape.begin(), new_align_shape.end())));
    RuleResult res;
    res.nodes_rm = {nod};
    res.nodes_add.push_back(std::make_unique<NodeProto>(*nod));
    return res;
  }
  Graph g(ir);
  const std::string reshaped = g.op("Reshape", {in, new_align_shape}).name;
  nod->set_input(static_cast<int>(*align_index), reshaped);
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
