// A MatMul of five or more output dimensions as a 4-D MatMul: the matrix dimensions (and one
// batch dimension where possible) kept, the leading batch dimensions merged by broadcast runs.
#include "api/rules/dims/dims_rules.h"
#include "api/vexo_utils/broadcast.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  a[2, 3, 4, 5, 6] -> MatMul <- b[6, 7]            -> y[2, 3, 4, 5, 7]
// After:   a -> Reshape[6, 4, 5, 6] -> MatMul <- b'[1, 1, 6, 7] -> Reshape[2, 3, 4, 5, 7] -> y
RuleResult _p_squeeze_nd_matmul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  if (nod.input_size() != 2) return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their form.
  if (touches_empty(ir, nod)) return {};
  const std::optional<IntShape> out_shape = known_ishape(ir, nod.output(0));
  if (!out_shape || out_shape->size() < 5) return {};
  auto shape_of = [&](const std::string& name) -> std::optional<IntShape> {
    if (const std::optional<Tensor> c = ir.get_const(name)) return IntShape(c->shape().begin(), c->shape().end());
    return known_ishape(ir, name);
  };
  std::optional<IntShape> in_shapes[2] = {shape_of(nod.input(0)), shape_of(nod.input(1))};
  for (auto& s : in_shapes) {
    // A 1-D operand is not a matrix: left-filling it would move its axis into the batch.
    if (!s || s->size() < 2 || s->size() > out_shape->size()) return {};
    s->insert(s->begin(), out_shape->size() - s->size(), 1);
  }

  size_t dims_keep = 0;
  Dims merged[2];
  for (size_t keep : {3, 2}) {
    const auto cut = static_cast<int64_t>(out_shape->size() - keep);
    std::tie(merged[0], merged[1]) = squeeze_broadcast_dims(Dims(in_shapes[0]->begin(), in_shapes[0]->begin() + cut),
                                                            Dims(in_shapes[1]->begin(), in_shapes[1]->begin() + cut));
    if (merged[0].size() == 4 - keep) {
      dims_keep = keep;
      break;
    }
  }
  if (!dims_keep) return {};
  IntShape new_shapes[2];
  for (size_t k = 0; k < 2; ++k) {
    new_shapes[k] = merged[k];
    new_shapes[k].insert(new_shapes[k].end(), in_shapes[k]->end() - static_cast<int64_t>(dims_keep),
                         in_shapes[k]->end());
  }

  return reshape_binary_op(ir, nod, new_shapes, *out_shape, quant_tab);
}

}  // namespace vexo::rules_dims
