// exSoftmax13, a one-axis ReduceSum or TopK of five or more dimensions on a 4-D view: size-1
// dimensions dropped from the back, then neighbours of the axis merged. What these compute
// along the axis does not depend on how the other dimensions are laid out.
#include "api/node_kit/node_kit.h"
#include "api/rules/dims/dims_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  x[2, 3, 4, 5, 6, 7] -> exSoftmax13(axis 2) -> y
// After:   x -> Reshape[2, 3, 4, 210] -> exSoftmax13(axis 2) -> Reshape[2, 3, 4, 5, 6, 7] -> y
RuleResult _p_squeeze_nd_axis_op(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto& op = *nodes[0];
  const std::string t = op.op_type();
  if (op.input_size() < 1) return {};
  const std::optional<IntShape> i_shape = known_ishape(ir, op.input(0));
  if (!i_shape || i_shape->size() <= 4) return {};
  const auto rank = static_cast<int64_t>(i_shape->size());
  int64_t axis = 0;
  if (t == "ReduceSum") {
    if (op.input_size() > 1 && !op.input(1).empty() && !ir.consts.count(op.input(1))) return {};  // computed axes
    const std::vector<int64_t> axes = get_reduce_axes(ir, op);
    if (axes.size() != 1) return {};
    axis = axes[0];
  } else {
    axis = ir.get_attr(op, "axis").as_int();
  }
  if (axis < -rank || axis >= rank) return {};
  // Every output that gets a Reshape needs its recorded sizes.
  const int n_out = t == "TopK" ? 2 : 1;
  if (op.output_size() < n_out) return {};
  std::vector<IntShape> o_shapes;
  for (int k = 0; k < n_out; ++k) {
    const std::optional<IntShape> s = known_ishape(ir, op.output(k));
    if (!s) return {};
    o_shapes.push_back(*s);
  }

  IntShape shape_new = *i_shape;
  int64_t axis_new = axis < 0 ? axis + rank : axis;
  for (int64_t i = rank - 1; i >= 0; --i) {
    // The axis itself stays even at size 1: its position is written back into the node.
    if (i == axis_new || shape_new[static_cast<size_t>(i)] != 1) continue;
    shape_new.erase(shape_new.begin() + i);
    if (i < axis_new) --axis_new;
    if (shape_new.size() <= 4) break;
  }
  if (shape_new.size() > 4) {
    IntShape shape_a(shape_new.begin(), shape_new.begin() + axis_new);
    IntShape shape_b(shape_new.begin() + axis_new + 1, shape_new.end());
    while (shape_a.size() + shape_b.size() >= 4) {
      if (shape_b.size() >= 2) {
        const int64_t v = shape_b.back();
        shape_b.pop_back();
        shape_b.back() *= v;
      } else {
        const int64_t v = shape_a.back();
        shape_a.pop_back();
        shape_a.back() *= v;
      }
    }
    const int64_t at = shape_new[static_cast<size_t>(axis_new)];
    shape_new = shape_a;
    shape_new.push_back(at);
    shape_new.insert(shape_new.end(), shape_b.begin(), shape_b.end());
    axis_new = static_cast<int64_t>(shape_a.size());
  }

  Graph g(ir);
  ir.set_input(op, 0, g.op("Reshape", {op.input(0), shape_new}).name);
  for (int k = 0; k < n_out; ++k)
    ir.set_output(op, k, g.op("Reshape", {Absent{}, o_shapes[static_cast<size_t>(k)]}, OpOutputs::of(op.output(k))).name);
  if (t == "ReduceSum") set_reduce_axes(ir, op, {axis_new});
  else ir.set_attr(op, "axis", AttrValue(axis_new));

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
