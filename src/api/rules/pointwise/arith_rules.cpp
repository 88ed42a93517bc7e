// Where and Expand as plain arithmetic the compiler handles: Where as Cast, Sub, Mul and
// Add on the condition, Expand as a Mul by ones.
#include <algorithm>
#include <cmath>
#include <string>

#include "api/node_kit/node_kit.h"
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/vexo_utils/numeric.h"
#include "common/tensor/tensor_proto.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_pointwise {

using namespace vexo::rules;

namespace {

onnx::NodeProto* add_node(RuleResult& res, const std::string& op_type, const std::vector<std::string>& inputs,
                          const std::string& output, const std::string& name) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type(op_type);
  for (const std::string& in : inputs) n->add_input(in);
  n->add_output(output);
  n->set_name(name);
  res.nodes_add.push_back(std::move(n));
  return res.nodes_add.back().get();
}

// The values `name` holds where they are known without running the graph: a constant's, the
// fill value of a ConstantOfShape, or the constant an Expand or a Tile repeats (a filled mask
// over a shape known only at run time, as full_like and expand_as export it).
std::optional<Tensor> filled_values(const IRGraph& ir, const std::string& name, bool repeated = true) {
  if (std::optional<Tensor> c = ir.get_const(name)) return c;
  const std::vector<NodeProto*> writers = ir.pre_nodes(name);
  if (writers.size() != 1) return std::nullopt;
  const NodeProto& w = *writers[0];
  // A Constant node's tensor, and the one value a ConstantOfShape fills (float32 zeros when
  // it gives none).
  if (w.op_type() == "Constant" || w.op_type() == "ConstantOfShape") {
    for (const onnx::AttributeProto& a : w.attribute()) {
      if (a.name() == "value" && a.has_t()) return tensor_from_proto(a.t());
      if (a.name() == "value_float") return utils_num::from_doubles({a.f()}, {}, DType::FLOAT);
      if (a.name() == "value_floats") {
        const std::vector<double> v(a.floats().begin(), a.floats().end());
        return utils_num::from_doubles(v, {static_cast<int64_t>(v.size())}, DType::FLOAT);
      }
    }
    return std::nullopt;
  }
  if (repeated && (w.op_type() == "Expand" || w.op_type() == "Tile") && w.input_size() > 0)
    return filled_values(ir, w.input(0), false);
  return std::nullopt;
}

// Whether `name` holds values B·(X−Y)+Y cannot select: an infinity or a NaN (the arithmetic
// then gives NaN where Where gives the value it selects), or a value whose spacing in its
// type reaches 1 (a mask's -1e9, a float's lowest): X − Y then rounds every value below 1 of
// the other operand away, and + Y does not give it back.
bool unselectable_const(const IRGraph& ir, const std::string& name) {
  const std::optional<Tensor> c = filled_values(ir, name);
  if (!c || !utils_num::is_real(c->dtype()) || utils_num::is_integer(c->dtype())) return false;
  // 2 to the number of significant bits: the first magnitude whose spacing is 1.
  const DType t = c->dtype();
  const double coarse = t == DType::FLOAT16    ? 2048.0
                        : t == DType::BFLOAT16 ? 256.0
                        : t == DType::DOUBLE   ? 9007199254740992.0
                                               : 16777216.0;
  for (double x : utils_num::to_doubles(*c))
    if (!std::isfinite(x) || std::abs(x) >= coarse) return true;
  return false;
}

// Whether Sub, Mul and Add take `t` at the graph's opset: numbers, 8- and 16-bit integers
// only from opset 14, and neither bool nor text.
bool arithmetic_type(const IRGraph& ir, DType t) {
  switch (t) {
    case DType::FLOAT16:
    case DType::FLOAT:
    case DType::DOUBLE:
    case DType::BFLOAT16:
    case DType::INT32:
    case DType::INT64:
    case DType::UINT32:
    case DType::UINT64: return true;
    case DType::INT8:
    case DType::INT16:
    case DType::UINT8:
    case DType::UINT16: return ir.opset >= 14;
    default: return false;
  }
}

}  // namespace

// Before:  B, X, Y -> Where -> Z
// After:   B -> Cast -> Bf;  Bf·(X − Y) + Y -> Z          (1 − Bf)·Y when X is all zeros, the
//          ones of X's shape
RuleResult _p_convert_where_to_sub_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  if (!quant_tab.empty()) return {};
  for (const char* t : {"t4", "f2", "f3", "w1", "w2"})
    if (ir.npu_target == t) return {};
  NodeProto* where = nodes[0];
  need_inputs(*where, 3);
  const std::string b = where->input(0), x = where->input(1), y = where->input(2), out = where->output(0);
  const std::optional<Shape> o_shape = ir.get_shape(out);
  if (!o_shape) return {};
  const size_t r = o_shape->size();
  if (r == 2 || r == 3) return {};
  if (r > 4 && (*o_shape)[0] == ShapeDim{int64_t{1}}) return {};
  const std::optional<DType> dt = ir.get_dtype(x);
  if (!dt || !arithmetic_type(ir, *dt)) return {};
  if (unselectable_const(ir, x) || unselectable_const(ir, y)) return {};

  const std::string& n = where->name();
  const std::string bf = oper_name_join(ir, b, "_float_" + n);
  RuleResult res;
  NodeProto* cast = add_node(res, "Cast", {b}, bf, n + "_cast");
  onnx::AttributeProto* to = cast->add_attribute();
  to->set_name("to");
  to->set_type(onnx::AttributeProto::INT);
  to->set_i(static_cast<int64_t>(*dt));

  const std::optional<Tensor> xc = ir.get_const(x);
  bool x_zero = xc.has_value() && utils_num::is_real(xc->dtype());
  if (x_zero)
    for (double v : utils_num::to_doubles(*xc)) x_zero = x_zero && v == 0.0;
  if (x_zero) {
    // A constant of that name already read elsewhere keeps its value.
    const std::string one = new_const_name(ir, n, "_sub_const");
    // Ones of the zeros' shape broadcast as the zeros did.
    ir.set_const(one, utils_num::from_doubles(std::vector<double>(xc->numel(), 1.0), xc->shape(), *dt));
    const std::string sub = oper_name_join(ir, out, "_sub");
    add_node(res, "Sub", {one, bf}, sub, node_name_join(ir, n, "_sub"));
    add_node(res, "Mul", {sub, y}, out, node_name_join(ir, n, "_mul"));
  } else {
    const std::string sub = oper_name_join(ir, out, "_sub"), mul = oper_name_join(ir, out, "_mul");
    const std::string sub_n = node_name_join(ir, n, "_sub"), mul_n = node_name_join(ir, n, "_mul"),
                      add_n = node_name_join(ir, n, "_add");
    add_node(res, "Sub", {x, y}, sub, sub_n);
    add_node(res, "Mul", {bf, sub}, mul, mul_n);
    add_node(res, "Add", {mul, y}, out, add_n);
    // Softmax inputs stay in this exact form: later rules must not reshape the arithmetic.
    if (get_connected_node(ir, *where, {"Softmax", "exSoftmax13"}).first)
      for (const std::string* s : {&sub_n, &mul_n, &add_n}) ir.op_convert_stop.push_back(*s);
  }
  res.nodes_rm = nodes;
  return res;
}

// Before:  X -> Expand(shape) -> Y            shape a constant
// After:   X -> Mul(X, ones(shape)) -> Y      ones of X's type
RuleResult _p_convert_expand_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* expand = nodes[0];
  need_inputs(*expand, 2);
  const std::optional<Tensor> shape = ir.get_const(expand->input(1));
  if (!shape) return {};
  const std::vector<int64_t> dims = const_ints(*shape);
  // A negative size is no shape (a malformed model): the Expand stays for the model check.
  if (std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d < 0; })) return {};
  // The ones take the data's type: a guessed one would give the Mul two types.
  const std::optional<DType> dt = ir.get_dtype(expand->input(0));
  if (!dt || !arithmetic_type(ir, *dt)) return {};

  Graph g(ir);
  g.op("Mul", {expand->input(0), FoldValues::filled(dims, *dt, 1.0).tensor()}, OpOutputs::of(expand->output(0)),
       std::nullopt, expand->name());
  RuleResult res;
  res.nodes_rm = {expand};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_pointwise
