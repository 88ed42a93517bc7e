// Softmax as the toolkit's single-axis exSoftmax13, which the native compiler accepts where it
// refuses the opset-13 Softmax.
#include <algorithm>
#include <memory>
#include <variant>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

// Whether the tensor is known to hold no element: exSoftmax13's computation takes none, a
// Softmax gives an empty result.
bool known_empty(const IRGraph& ir, const std::string& name) {
  const std::optional<IntShape> s = known_ishape(ir, name);
  return s && std::find(s->begin(), s->end(), 0) != s->end();
}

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

void set_perm(NodeProto& n, const std::vector<int64_t>& perm) {
  onnx::AttributeProto* a = n.add_attribute();
  a->set_name("perm");
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t p : perm) a->add_ints(p);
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
  // Without kept dims the sum no longer broadcasts against the exponentials along its axis.
  if (*max_axes != *axes || axes->size() != 1 || !keeps_dims(ir, *reduce_max) || !keeps_dims(ir, *reduce_sum))
    return {};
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
  need_inputs(*softmax, 1);
  if (known_empty(ir, softmax->input(0))) return {};
  // The copy keeps the axis: one outside the input's rank would make a node that fails to run.
  // Without a recorded rank only the first and the last axis are sure to exist.
  const int64_t axis = attr_int(ir, *softmax, "axis", -1);
  const std::optional<size_t> rank = recorded_rank(ir, softmax->input(0));
  if (rank ? !axis_of_rank(axis, *rank) : axis != 0 && axis != -1) return {};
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
  need_inputs(*softmax, 1);
  if (softmax->output_size() == 0) return {};
  const std::optional<Shape> in_shape = known_shape(ir, softmax->input(0));
  if (!in_shape || !known_shape(ir, softmax->output(0))) return {};
  if (known_empty(ir, softmax->input(0))) return {};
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

// Before:  X -> exSoftmax13(axis a) -> Y           rank >= 4, batch > 1 or a Transpose beside it
// After:   X -> Transpose(p) -> exSoftmax13(axis 1) -> Transpose(p) -> Y     p its own inverse
// Before:  X[1, ..] -> Softmax(axis a) -> Y          a Reshape beside it
// After:   X -> Reshape([outer, inner]) -> Softmax(axis 1) -> Reshape(Y's shape) -> Y
// The older Softmax normalises everything from the axis on, so its 2-D view is exact.
RuleResult _p_convert_softmax_axis_to_1(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* softmax = nodes[0];
  // A node handed in by a script may lack the slots a softmax has.
  need_inputs(*softmax, 1);
  if (softmax->output_size() == 0) return {};
  const std::string& name = softmax->name();
  const std::vector<NodeProto*> pre_node = ir.pre_nodes(*softmax);
  const std::vector<NodeProto*> next_node = ir.next_nodes(*softmax);
  const std::optional<IntShape> input_shape = known_ishape(ir, softmax->input(0));
  if (!input_shape) return {};
  const std::optional<IntShape> output_shape = known_ishape(ir, softmax->output(0));
  if (!output_shape) return {};
  const int64_t rank = static_cast<int64_t>(input_shape->size());
  const AttrValue a = ir.get_attr(*softmax, "axis");
  if (a.kind() != AttrValue::Kind::INT) return {};
  int64_t axis = a.as_int();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  if (axis == 1) return {};
  if (axis == 3)
    for (const char* t : {"t4", "f2", "f3", "w1", "w2"})
      if (ir.npu_target == t) return {};
  const IntShape& s = *input_shape;
  const auto first_is = [](const std::vector<NodeProto*>& v, const char* type) {
    return !v.empty() && v[0]->op_type() == type;
  };

  const bool tp_case = rank >= 4 && softmax->op_type() == "exSoftmax13" &&
                       (s[0] > 1 || first_is(pre_node, "Transpose") || first_is(next_node, "Transpose"));
  if (tp_case) {
    std::vector<int64_t> perm(static_cast<size_t>(rank));
    for (int64_t i = 0; i < rank; ++i) perm[static_cast<size_t>(i)] = i;
    perm[1] = axis;
    perm[static_cast<size_t>(axis)] = 1;
    if (s[static_cast<size_t>(perm[0])] > 1)
      for (int64_t i = 2; i < rank; ++i) {
        if (i == axis || s[static_cast<size_t>(perm[static_cast<size_t>(i)])] != 1) continue;
        // With axis 0 the front already holds the exchange with position 1: a second
        // exchange leaves no permutation that undoes itself.
        if (axis == 0) return {};
        perm[static_cast<size_t>(i)] = 0;
        perm[0] = i;
        break;
      }
    const std::string tp1_name = oper_name_join(ir, name, "_pre_tp"),
                      new_softmax_name = oper_name_join(ir, name, "_new"),
                      tp2_name = node_name_join(ir, name, "_after_tp");
    RuleResult res;
    res.nodes_rm = {softmax};
    auto tp1 = std::make_unique<NodeProto>();
    tp1->set_op_type("Transpose");
    tp1->set_name(tp1_name);
    tp1->add_input(softmax->input(0));
    tp1->add_output(tp1_name);
    set_perm(*tp1, perm);
    res.nodes_add.push_back(std::move(tp1));
    res.nodes_add.push_back(softmax_node("exSoftmax13", tp1_name, new_softmax_name, 1, new_softmax_name));
    auto tp2 = std::make_unique<NodeProto>();
    tp2->set_op_type("Transpose");
    tp2->set_name(tp2_name);
    tp2->add_input(new_softmax_name);
    tp2->add_output(softmax->output(0));
    set_perm(*tp2, perm);
    res.nodes_add.push_back(std::move(tp2));
    return res;
  }

  if (softmax->op_type() != "Softmax" || !(first_is(pre_node, "Reshape") || first_is(next_node, "Reshape")) || s[0] != 1)
    return {};
  // A Reshape reads a 0 in its target as "keep this size": an empty tensor has no 2-D view
  // that it would reach.
  if (std::find(s.begin(), s.end(), 0) != s.end()) return {};
  // From opset 13 a Softmax normalises one axis: its 2-D view agrees only when nothing
  // but 1s follows the axis.
  if (ir.opset >= 13)
    for (int64_t i = axis + 1; i < rank; ++i)
      if (s[static_cast<size_t>(i)] != 1) return {};
  int64_t outter_shape = 1, inner_shape = 1;
  for (int64_t i = 0; i < rank; ++i) (i < axis ? outter_shape : inner_shape) *= s[static_cast<size_t>(i)];
  const std::string reshape1_name = oper_name_join(ir, name, "_pre_reshape"),
                    new_softmax_name = oper_name_join(ir, name, "_new"),
                    reshape2_name = node_name_join(ir, name, "_after_reshape");
  const std::string reshape1_shape_name = new_const_name(ir, reshape1_name, "_shape");
  const std::string reshape2_shape_name = new_const_name(ir, reshape2_name, "_shape");
  ir.set_const(reshape1_shape_name, Tensor({2}, std::vector<int64_t>{outter_shape, inner_shape}));
  ir.set_const(reshape2_shape_name,
               Tensor({static_cast<int64_t>(output_shape->size())}, std::vector<int64_t>(*output_shape)));
  const auto reshape = [](const std::string& in, const std::string& shape, const std::string& out,
                          const std::string& node_name) {
    auto node = std::make_unique<NodeProto>();
    node->set_op_type("Reshape");
    node->set_name(node_name);
    node->add_input(in);
    node->add_input(shape);
    node->add_output(out);
    return node;
  };
  RuleResult res;
  res.nodes_rm = {softmax};
  res.nodes_add.push_back(reshape(softmax->input(0), reshape1_shape_name, reshape1_name, reshape1_name));
  res.nodes_add.push_back(softmax_node("Softmax", reshape1_name, new_softmax_name, 1, new_softmax_name));
  res.nodes_add.push_back(reshape(new_softmax_name, reshape2_shape_name, softmax->output(0), reshape2_name));
  return res;
}

}  // namespace vexo::rules_active
