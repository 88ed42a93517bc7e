// Softmax as the toolkit's single-axis exSoftmax13, which the native compiler accepts where it
// refuses the opset-13 Softmax.
#include <memory>
#include <variant>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "common/log.h"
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

// The reduction axes, or nullopt when they are computed at run time and cannot be read.
std::optional<std::vector<int64_t>> readable_axes(const IRGraph& ir, const NodeProto& reduce) {
  if (reduce.input_size() >= 2 && !reduce.input(1).empty() && !ir.get_const(reduce.input(1))) return std::nullopt;
  return get_reduce_axes(ir, reduce);
}

bool keeps_dims(const IRGraph& ir, const NodeProto& reduce) {
  const AttrValue v = ir.get_attr(reduce, "keepdims");
  return v.kind() == AttrValue::Kind::INT && v.as_int() == 1;
}

bool reads_at(const NodeProto& n, int idx, const std::string& name) {
  return n.input_size() > idx && n.input(idx) == name;
}

std::unique_ptr<NodeProto> softmax_node(const std::string& op_type, const std::string& x, const std::string& y,
                                        int64_t axis, const std::string& name) {
  auto node = std::make_unique<NodeProto>();
  node->set_op_type(op_type);
  node->add_input(x);
  node->add_output(y);
  node->set_name(name);
  onnx::AttributeProto* a = node->add_attribute();
  a->set_name("axis");
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(axis);
  return node;
}

}  // namespace

// Before:  x -> ReduceMax(a, keepdims 1) = m;  Sub(x, m) -> Exp = e;  Div(e, ReduceSum(e, a)) -> y
// After:   x -> Softmax(axis = a = last) -> y       named <reduce_max>_2sm
RuleResult _p_replace_torch_softmax(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (ir.opset > 12) {
    VEXOLog::w("Not support convert to softmax in opset15!");
    return {};
  }
  NodeProto* reduce_max = nodes[0];
  NodeProto* sub = nodes[1];
  NodeProto* exp = nodes[2];
  NodeProto* reduce_sum = nodes[3];
  NodeProto* div = nodes[4];
  if (!reads_at(*sub, 0, reduce_max->input(0))) return {};
  if (!reads_at(*div, 0, reduce_sum->input(0))) return {};
  // The pass matches runs of neighbouring nodes: the data flow is ours to confirm.
  if (!reads_at(*sub, 1, reduce_max->output(0)) || !reads_at(*exp, 0, sub->output(0)) ||
      !reads_at(*reduce_sum, 0, exp->output(0)) || !reads_at(*div, 1, reduce_sum->output(0)))
    return {};
  if (!chain_is_closed(ir, nodes)) return {};
  const std::optional<std::vector<int64_t>> max_axes = readable_axes(ir, *reduce_max);
  const std::optional<std::vector<int64_t>> axes = readable_axes(ir, *reduce_sum);
  if (!max_axes || !axes) return {};
  if (*max_axes != *axes || axes->size() != 1 || !keeps_dims(ir, *reduce_max)) return {};
  const std::optional<Shape> in_shape = known_shape(ir, reduce_max->input(0));
  if (!in_shape) return {};
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  int64_t dim = (*axes)[0];
  if (dim < 0) dim += rank;
  if (rank != dim + 1) return {};

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(softmax_node("Softmax", reduce_max->input(0), div->output(0), dim,
                                       node_name_join(ir, reduce_max->name(), "_2sm")));
  return res;
}

// Before:  x -> Exp = e;  Div(e, ReduceSum(e, a, keepdims 1)) -> y
// After:   x -> exSoftmax13(axis a) -> y  below opset 13, Softmax(axis a) from it; named <reduce_sum>_2sm
RuleResult _p_replace_mxnet_softmax(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* exp = nodes[0];
  NodeProto* reduce_sum = nodes[1];
  NodeProto* div = nodes[2];
  if (!reads_at(*div, 0, reduce_sum->input(0))) return {};
  if (!reads_at(*reduce_sum, 0, exp->output(0)) || !reads_at(*div, 1, reduce_sum->output(0))) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  const std::optional<std::vector<int64_t>> axes = readable_axes(ir, *reduce_sum);
  if (!axes || axes->size() != 1 || !keeps_dims(ir, *reduce_sum)) return {};
  const std::optional<Shape> in_shape = known_shape(ir, exp->input(0));
  if (!in_shape) return {};
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  int64_t dim = (*axes)[0];
  if (dim < 0) dim += rank;
  if (dim < 0 || dim >= rank) return {};

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(softmax_node(ir.opset < 13 ? "exSoftmax13" : "Softmax", exp->input(0), div->output(0), dim,
                                       node_name_join(ir, reduce_sum->name(), "_2sm")));
  return res;
}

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
