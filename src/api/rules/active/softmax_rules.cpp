// Softmax as the toolkit's single-axis exSoftmax13, which the native compiler accepts where it
// refuses the opset-13 Softmax.
#include <memory>
#include <variant>

#include "api/rules/active/active_rules.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

// A copy of the Softmax under its own name, inputs, outputs and attributes, as exSoftmax13.
std::unique_ptr<NodeProto> as_exsoftmax13(const NodeProto& softmax) {
  auto copy = std::make_unique<NodeProto>(softmax);
  copy->set_op_type("exSoftmax13");
  return copy;
}

}  // namespace

// Before:  X -> Softmax(axis?) -> Y          opset >= 13
// After:   X -> exSoftmax13(axis?) -> Y     same name; attributes unchanged
RuleResult _p_convert_softmax_to_exsoftmax13(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (ir.opset < 13) return {};
  NodeProto* softmax = nodes[0];
  RuleResult res;
  res.nodes_rm = {softmax};
  res.nodes_add.push_back(as_exsoftmax13(*softmax));
  return res;
}

// Before:  X[.., d_axis, 1, .., 1] -> Softmax(axis) -> Y     any opset
// After:   X -> exSoftmax13(axis >= 0) -> Y                 same name
// With only 1s after the axis, the 2-D coercion of the older Softmax normalises one axis too.
RuleResult _p_convert_convert_softmax_to_exsoftmax13_equal(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* softmax = nodes[0];
  const std::optional<Shape> in_shape = known_shape(ir, softmax->input(0));
  if (!in_shape || !known_shape(ir, softmax->output(0))) return {};
  const AttrValue a = ir.get_attr(*softmax, "axis");
  if (a.kind() != AttrValue::Kind::INT) return {};
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  int64_t axis = a.as_int();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  for (int64_t i = axis + 1; i < rank; ++i) {
    const int64_t* dim = std::get_if<int64_t>(&(*in_shape)[static_cast<size_t>(i)]);
    if (!dim || *dim != 1) return {};
  }

  std::unique_ptr<NodeProto> copy = as_exsoftmax13(*softmax);
  ir.set_attr(*copy, "axis", AttrValue(axis));
  RuleResult res;
  res.nodes_rm = {softmax};
  res.nodes_add.push_back(std::move(copy));
  return res;
}

}  // namespace vexo::rules_active
