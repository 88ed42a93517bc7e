// Reduce axes and Split sizes by opset. ONNX moved ReduceSum's axes from an attribute to a
// second input at opset 13, the other reductions' at 18, and Split's sizes at 13; the rules
// call these instead of touching either form, so one rule serves models of every opset.
#include <algorithm>
#include <cstring>

#include "api/model_net/graph_edit_readers.h"
#include "api/node_kit/node_kit.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool reduce_input_form(const IRGraph& ir, const std::string& op_type) {
  return ir.opset >= (op_type == "ReduceSum" ? 13 : 18);
}

bool split_input_form(const IRGraph& ir) { return ir.opset >= 13; }

void check_reduce(const std::string& op_type) {
  if (std::find(REDUCE_OPS.begin(), REDUCE_OPS.end(), op_type) == REDUCE_OPS.end())
    VEXOLog::e(pytext::format("{} not in REDUCE_OPS!", {op_type}));
}

void check_split(const std::string& op_type) {
  if (op_type != "Split") VEXOLog::e(pytext::format("{} != Split!", {op_type}));
}

std::vector<int64_t> int_values(const Tensor& t, const NodeProto& node, const char* what) {
  std::vector<int64_t> out(static_cast<size_t>(t.numel()));
  auto copy = [&](const auto* p) { std::copy(p, p + t.numel(), out.begin()); };
  switch (t.dtype()) {
    case DType::INT64: copy(t.data<int64_t>()); break;
    case DType::INT32: copy(t.data<int32_t>()); break;
    case DType::INT16: copy(t.data<int16_t>()); break;
    case DType::INT8: copy(t.data<int8_t>()); break;
    case DType::UINT8: copy(t.data<uint8_t>()); break;
    default:
      throw TypeError(pytext::format("The {} of {} are {}, not integers",
                                     {what, pytext::repr(node.name()), dtype_name(t.dtype())}));
  }
  return out;
}

Tensor int64_vector(const std::vector<int64_t>& values) {
  return Tensor({static_cast<int64_t>(values.size())}, values);
}

// The values at input 1, which must be a constant when it is named: a computed operand
// has no values before the model runs.
std::vector<int64_t> read_second_input(const IRGraph& ir, const NodeProto& node, const char* what) {
  if (node.input_size() >= 2 && !node.input(1).empty() && !ir.get_const(node.input(1)))
    throw Error(pytext::format("The {} {} of {} are computed at run time, not a constant of the graph",
                               {what, pytext::repr(node.input(1)), pytext::repr(node.name())}));
  std::optional<Tensor> values = ir.get_const_optional(node, 1);
  if (!values) return {};
  return int_values(*values, node, what);
}

std::vector<int64_t> ints_attr(const IRGraph& ir, const NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none() || v.is_empty_list()) return {};
  if (v.kind() != AttrValue::Kind::INTS) wrong_attr_kind(node, name, "ints", v);
  return v.as_ints();
}

// Plain compares for the scan's inner loop: lengths first (most names differ in length or
// in their last character).
class SameName {
 public:
  explicit SameName(const std::string& name) : name_(name), last_(name.empty() ? '\0' : name.back()) {}
  bool operator()(const std::string& in) const {
    const size_t len = name_.size();
    return in.size() == len && (len == 0 || (in[len - 1] == last_ && std::memcmp(in.data(), name_.data(), len) == 0));
  }
  const std::string& name() const { return name_; }

 private:
  const std::string& name_;
  char last_;
};

bool node_reads_elsewhere(const NodeProto& n, const SameName& same, const NodeProto* self,
                          const std::string& self_name) {
  // The inputs first: most nodes do not read the name, and their own names need no compare.
  for (const std::string& in : n.input())
    if (same(in)) {
      if (&n != self && n.name() != self_name) return true;
      break;
    }
  if (n.attribute_size() == 0) return false;
  for (const auto& a : n.attribute()) {
    if (a.has_g() && read_elsewhere(a.g(), same.name(), self, self_name)) return true;
    for (const auto& sub : a.graphs())
      if (read_elsewhere(sub, same.name(), self, self_name)) return true;
  }
  return false;
}

}  // namespace

void wrong_attr_kind(const NodeProto& node, const std::string& name, const char* want, const AttrValue& v) {
  throw TypeError(pytext::format("{} {}: attribute {} should be {}, found {} {}",
                                 {node.op_type(), pytext::repr(node.name()), pytext::repr(name), want,
                                  AttrValue::kind_name(v.kind()), v.repr()}));
}

bool read_elsewhere(const onnx::GraphProto& g, const std::string& name, const NodeProto* self,
                    const std::string& self_name) {
  const SameName same(name);
  for (const NodeProto& n : g.node())
    if (node_reads_elsewhere(n, same, self, self_name)) return true;
  return false;
}

bool read_elsewhere(const IRGraph& ir, const std::string& name, const NodeProto* self, const std::string& self_name) {
  const SameName same(name);
  // In a fusion pass the index names the few nodes that may read it; elsewhere the whole list.
  if (std::optional<bool> found =
          any_reader(ir, name, [&](const NodeProto& n) { return node_reads_elsewhere(n, same, self, self_name); }))
    return *found;
  return read_elsewhere(ir.model.graph(), name, self, self_name);
}

namespace {

// Whether `self` reads `name` in a slot other than `slot`: Gemm(x, w, w) shares w between
// its weight and its bias, and a rewrite of one must not change the other.
bool read_in_other_slot(const NodeProto* self, const std::string& name, int slot) {
  if (!self) return false;
  for (int j = 0; j < self->input_size(); ++j)
    if (j != slot && self->input(j) == name) return true;
  return false;
}

// The name under which the node's own constant can be written: `wanted` unless that is a
// computed tensor, or a constant other nodes (or other slots of the node, `slot` being the
// one written) read, whose values must not change under them.
std::string own_const_name(const IRGraph& ir, const std::string& wanted, const NodeProto* self,
                           const std::string& node_name, const std::string& suffix, int slot = -1) {
  const bool tensor = ir.operands.count(wanted) > 0 || ir.is_graph_input(wanted);
  // A computed tensor is renamed whoever reads it: the search for readers is only for constants.
  const bool shared = !tensor && ir.consts.count(wanted) &&
                      (read_in_other_slot(self, wanted, slot) || read_elsewhere(ir, wanted, self, node_name));
  if (!tensor && !shared) return wanted;
  return node_name_join(ir, node_name, suffix);
}

// Writes `values` as the constant at input 1 of the node, naming input 1 first when the
// node has none (or an empty one, which ONNX reads as absent).
void write_second_input(IRGraph& ir, NodeProto& node, const std::vector<int64_t>& values, const char* suffix) {
  // The node may be any of the graph's, not only one the rule matched.
  rewrite_held(node, [&](NodeProto& n) {
    if (n.input_size() < 2) n.add_input(n.name() + suffix);
    if (n.input(1).empty()) n.set_input(1, n.name() + suffix);
  });
  const std::string name = own_const_input(ir, node, 1, suffix);
  ir.set_const(name, int64_vector(values));
}

NodeProto new_node(const std::string& op_type, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const std::string& name) {
  NodeProto node;
  node.set_op_type(op_type);
  for (const auto& i : inputs) node.add_input(i);
  for (const auto& o : outputs) node.add_output(o);
  node.set_name(name);
  return node;
}

// An empty list makes no attribute: ONNX reads an absent one the same way, and no
// attribute type can be told from an empty list.
void add_ints_attr(NodeProto& node, const std::string& name, const std::optional<std::vector<int64_t>>& values) {
  if (values && !values->empty()) *node.add_attribute() = AttrValue(*values).make_attribute(name);
}

void add_int_attr(NodeProto& node, const std::string& name, std::optional<int64_t> value) {
  if (value) *node.add_attribute() = AttrValue(*value).make_attribute(name);
}

}  // namespace

std::string own_const_input(IRGraph& ir, NodeProto& node, size_t idx, const std::string& suffix) {
  const int i = static_cast<int>(idx);
  if (i >= node.input_size())
    throw IndexError(pytext::format("The node {} has no input {}", {pytext::repr(node.name()), std::to_string(idx)}));
  const std::string name = own_const_name(ir, node.input(i), &node, node.name(), suffix, i);
  if (name != node.input(i)) {
    rewrite_held(node, [&](NodeProto& n) { n.set_input(i, name); });
  }
  return name;
}

// ---------------------------------------------------------------------------------------
// Reduce

std::vector<int64_t> get_reduce_axes(const IRGraph& ir, const NodeProto& node) {
  check_reduce(node.op_type());
  if (reduce_input_form(ir, node.op_type())) return read_second_input(ir, node, "axes");
  return ints_attr(ir, node, "axes");
}

void set_reduce_axes(IRGraph& ir, NodeProto& node, const std::vector<int64_t>& axes) {
  check_reduce(node.op_type());
  if (reduce_input_form(ir, node.op_type()))
    write_second_input(ir, node, axes, "_axes");
  else
    ir.set_attr(node, "axes", AttrValue(axes));
}

NodeProto make_node_reduce(IRGraph& ir, const std::string& op_type, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, const std::optional<std::vector<int64_t>>& axes,
                           std::optional<int64_t> keepdims, const std::string& name) {
  check_reduce(op_type);
  NodeProto node = new_node(op_type, inputs, outputs, name);
  if (reduce_input_form(ir, op_type)) {
    // No axes: no second input, which ONNX reads as all axes, as the attribute form does.
    if (axes) {
      const std::string const_name = own_const_name(ir, name + "_axes", nullptr, name, "_axes");
      ir.set_const(const_name, int64_vector(*axes));
      node.add_input(const_name);
    }
  } else {
    add_ints_attr(node, "axes", axes);
  }
  add_int_attr(node, "keepdims", keepdims);
  return node;
}

// ---------------------------------------------------------------------------------------
// Split

std::vector<int64_t> get_split_split(const IRGraph& ir, const NodeProto& node, bool ret_equal) {
  check_split(node.op_type());
  std::vector<int64_t> split =
      split_input_form(ir) ? read_second_input(ir, node, "split sizes") : ints_attr(ir, node, "split");
  if (!split.empty() || !ret_equal) return split;

  const std::string who = pytext::repr(node.name());
  const int64_t n = node.output_size();
  if (n == 0) throw Error(pytext::format("The Split {} has no outputs to share its input among", {who}));
  const std::string& data = node.input_size() ? node.input(0) : std::string();
  std::optional<Shape> shape = ir.get_shape(data);
  if (!shape) throw Error(pytext::format("The input {} of the Split {} has no shape", {pytext::repr(data), who}));
  // The axis is the node's own: defaulting it would split along a dimension nobody chose.
  AttrValue axis_attr = ir.get_attr(node, "axis", false);
  if (axis_attr.is_none())
    throw Error(pytext::format("The Split {} has no axis attribute to work out its equal sizes along", {who}));
  if (axis_attr.kind() != AttrValue::Kind::INT) wrong_attr_kind(node, "axis", "int", axis_attr);
  const int64_t rank = static_cast<int64_t>(shape->size());
  int64_t axis = axis_attr.as_int();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    throw Error(pytext::format("The axis {} of the Split {} is outside the shape {}",
                               {std::to_string(axis_attr.as_int()), who, pytext::repr(*shape)}));
  const auto* dim = std::get_if<int64_t>(&(*shape)[static_cast<size_t>(axis)]);
  if (!dim)
    throw Error(pytext::format("The Split {} splits the dimension {} of {}, whose size is not known",
                               {who, std::to_string(axis), pytext::repr(*shape)}));
  const int64_t d = *dim;
  const int64_t share = (d + n - 1) / n;
  std::vector<int64_t> sizes(static_cast<size_t>(n), share);
  const int64_t excess = share * n - d;
  if (excess > 0) sizes.back() -= excess;
  // More outputs than the dimension allows leaves nothing valid for the last one.
  if (sizes.back() < 0)
    throw Error(pytext::format("The Split {} cannot share a dimension of {} among {} outputs in equal sizes",
                               {who, std::to_string(d), std::to_string(n)}));
  return sizes;
}

std::vector<int64_t> split_sizes(const IRGraph& ir, const NodeProto& node) {
  if (!ir.get_attr(node, "axis", false).is_none()) return get_split_split(ir, node, true);
  NodeProto with_axis = node;
  add_int_attr(with_axis, "axis", 0);
  return get_split_split(ir, with_axis, true);
}

void set_split_split(IRGraph& ir, NodeProto& node, const std::vector<int64_t>& split) {
  check_split(node.op_type());
  if (!split_input_form(ir)) {
    ir.set_attr(node, "split", AttrValue(split));
    return;
  }
  if (split.empty()) {
    // No sizes: equal parts, as an absent attribute reads. An empty sizes input is one
    // ONNX refuses, and from opset 18 a Split without sizes gives their count instead.
    if (node.input_size() > 1)
      rewrite_held(node, [](NodeProto& n) { n.mutable_input()->DeleteSubrange(1, n.input_size() - 1); });
    if (ir.opset >= 18) ir.set_attr(node, "num_outputs", AttrValue(static_cast<int64_t>(node.output_size())));
    return;
  }
  write_second_input(ir, node, split, "_split");
  // Explicit sizes and a count of equal sizes would contradict each other.
  if (ir.opset >= 18) ir.remove_attr(node, "num_outputs");
}

NodeProto make_node_split(IRGraph& ir, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                          std::optional<int64_t> axis, const std::optional<std::vector<int64_t>>& splits,
                          const std::string& name) {
  NodeProto node = new_node("Split", inputs, outputs, name);
  add_int_attr(node, "axis", axis);
  if (!split_input_form(ir)) {
    add_ints_attr(node, "split", splits);
    return node;
  }
  // No sizes: no second input, equal sizes, as in the attribute form; from opset 18 ONNX
  // asks for their count then.
  if (!splits || splits->empty()) {
    if (ir.opset >= 18) add_int_attr(node, "num_outputs", static_cast<int64_t>(outputs.size()));
    return node;
  }
  const std::string const_name = own_const_name(ir, name + "_split", nullptr, name, "_split");
  ir.set_const(const_name, int64_vector(*splits));
  node.add_input(const_name);
  return node;
}

// ---------------------------------------------------------------------------------------
// Softmax-family axes by opset

namespace {

bool softmax_family(const std::string& op) { return op == "Softmax" || op == "LogSoftmax" || op == "Hardmax"; }

}  // namespace

bool works_along(const IRGraph& ir, const NodeProto& node, const std::vector<int64_t>& shape, int64_t axis) {
  const auto rank = static_cast<int64_t>(shape.size());
  if (axis < 0 || axis >= rank) return false;
  if (!softmax_family(node.op_type()) || ir.opset >= 13) return true;
  for (int64_t j = axis + 1; j < rank; ++j)
    if (shape[static_cast<size_t>(j)] != 1) return false;
  return true;
}

}  // namespace vexo
