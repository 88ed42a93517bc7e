// Two-input element-wise arithmetic of six or more dimensions brought to 4-D: leading
// dimensions kept where possible, the rest merged into runs of one broadcast kind, so both
// inputs still broadcast against each other element for element.
#include "api/rules/dims/dims_rules.h"
#include "api/vexo_utils/broadcast.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  a[2, 3, 4, 5, 6, 7] -> Add <- b[6, 7]           -> y[2, 3, 4, 5, 6, 7]
// After:   a -> Reshape[2, 3, 20, 42] -> Add <- b'[1, 1, 1, 42] -> Reshape[2, 3, 4, 5, 6, 7] -> y
RuleResult _p_squeeze_nd_elementwise_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() != 2) return {};
  // A constant's own dims (a scalar is []); any other input needs a recorded shape.
  auto shape_of = [&](const std::string& name) -> std::optional<IntShape> {
    if (const std::optional<Tensor> c = ir.get_const(name)) return IntShape(c->shape().begin(), c->shape().end());
    return known_ishape(ir, name);
  };
  std::optional<IntShape> in_0_shape = shape_of(nod.input(0)), in_1_shape = shape_of(nod.input(1));
  const std::optional<IntShape> output_shape = known_ishape(ir, nod.output(0));
  if (!in_0_shape || !in_1_shape || !output_shape) return {};
  if (output_shape->size() <= 5) return {};
  if (in_0_shape->size() > output_shape->size() || in_1_shape->size() > output_shape->size()) return {};
  in_0_shape->insert(in_0_shape->begin(), output_shape->size() - in_0_shape->size(), 1);
  in_1_shape->insert(in_1_shape->begin(), output_shape->size() - in_1_shape->size(), 1);

  std::optional<size_t> dims_keep;
  Dims merge_nd_0, merge_nd_1;
  for (size_t i = 0; i < 4 && !dims_keep; ++i) {
    const Dims last_nd_0(in_0_shape->begin() + static_cast<int64_t>(3 - i), in_0_shape->end());
    const Dims last_nd_1(in_1_shape->begin() + static_cast<int64_t>(3 - i), in_1_shape->end());
    std::tie(merge_nd_0, merge_nd_1) = squeeze_broadcast_dims(last_nd_0, last_nd_1);
    if (merge_nd_0.size() == i + 1) dims_keep = 3 - i;
  }
  if (!dims_keep) return {};
  IntShape new_shapes[2];
  const IntShape* padded[2] = {&*in_0_shape, &*in_1_shape};
  const Dims* merged[2] = {&merge_nd_0, &merge_nd_1};
  for (size_t k = 0; k < 2; ++k) {
    new_shapes[k].assign(padded[k]->begin(), padded[k]->begin() + static_cast<int64_t>(*dims_keep));
    new_shapes[k].insert(new_shapes[k].end(), merged[k]->begin(), merged[k]->end());
  }

  return reshape_binary_op(ir, nod, new_shapes, *output_shape, quant_tab);
}

// The two inputs of `nod` viewed at `new_shapes` (constants re-laid out under their own copy
// when shared; the same tensor at both inputs stays one view when both views agree) and its
// output reshaped back to `out_shape` under the output's name.
RuleResult reshape_binary_op(IRGraph& ir, NodeProto& nod, const IntShape (&new_shapes)[2], const IntShape& out_shape,
                             QuantTab& quant_tab) {
  Graph g(ir);
  const std::string in_0 = nod.input(0);
  for (int k = 0; k < 2; ++k) {
    const std::string inp = nod.input(k);
    const IntShape& new_shape = new_shapes[k];
    if (k == 1 && inp == in_0 && new_shapes[0] == new_shapes[1]) {
      ir.set_input(nod, 1, nod.input(0));
      continue;
    }
    if (ir.consts.count(inp)) {
      const Tensor value = ir.get_const(inp)->clone().reshape(Tensor::Shape(new_shape.begin(), new_shape.end()));
      ir.set_const(rewrite_const_input(ir, nod, static_cast<size_t>(k), "_4d", quant_tab), value);
    } else {
      ir.set_input(nod, k, g.op("Reshape", {inp, new_shape}).name);
    }
  }
  ir.set_output(nod, 0, g.op("Reshape", {Absent{}, out_shape}, OpOutputs::of(nod.output(0))).name);

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
