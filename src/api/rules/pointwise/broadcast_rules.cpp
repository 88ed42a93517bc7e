// Broadcasts a Sub or Div relies on, made explicit in front of it: a 1x1 convolution of
// ones across channels, an Expand across height and width. The element-wise node stays.
#include <array>
#include <string>

#include "api/model_net/graph_edit_readers.h"
#include "api/node_kit/node_kit.h"
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/vexo_utils/numeric.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_pointwise {

using namespace vexo::rules;

namespace {

// Conv takes no bfloat16, and onnxruntime has no float64 Conv.
bool is_float_type(DType t) { return t == DType::FLOAT16 || t == DType::FLOAT; }

}  // namespace

// Before:  X[N, 1, H, W], Y[N, C, H, W] -> Sub -> Z
// After:   X -> Conv(ones[C, 1, 1, 1], 1x1) -> X'[N, C, H, W];  X', Y -> Sub -> Z    ones of X's type
RuleResult _p_convert_sub_to_conv_sub(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* sub = nodes[0];
  need_inputs(*sub, 2);
  const std::string a = sub->input(0), b = sub->input(1);
  if (ir.consts.count(a) || ir.consts.count(b)) return {};
  const std::optional<DType> i_dtype = ir.get_dtype(a);
  if (!i_dtype || !is_float_type(*i_dtype)) return {};
  const std::optional<IntShape> a_shape = known_ishape(ir, a);
  const std::optional<IntShape> b_shape = known_ishape(ir, b);
  if (!a_shape || !b_shape) return {};
  if (a_shape->size() != 4 || b_shape->size() != 4) return {};
  if ((*a_shape)[1] == (*b_shape)[1]) return {};
  if ((*a_shape)[1] != 1 && (*b_shape)[1] != 1) return {};

  const int insert_idx = (*a_shape)[1] == 1 ? 0 : 1;
  const std::string& conv_in = insert_idx == 0 ? a : b;
  const int64_t c = insert_idx == 0 ? (*b_shape)[1] : (*a_shape)[1];
  const Tensor conv_weight = const_like(ir, conv_in, {c, 1, 1, 1}, std::vector<double>(static_cast<size_t>(c), 1.0));
  Graph g(ir);
  const std::string out = g.op("Conv", {conv_in, conv_weight}, {}, std::nullopt, std::nullopt,
                               {{"kernel_shape", AttrValue(std::vector<int64_t>{1, 1})}})
                              .name;
  sub->set_input(insert_idx, out);
  copy_par(quant_tab, g.nodes[0]->output(0), g.nodes[0]->input(0));
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[1, C, 1, 1], Y[1, C, H, W] -> Div -> Z          the same with Sub
// After:   X -> Expand([1, C, H, W]) -> X';  X', Y -> Div -> Z
RuleResult _p_convert_mul_to_expand_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod = nodes[0];
  need_inputs(*nod, 2);
  if (ir.opset < 8) return {};  // Expand came with opset 8
  const std::string a = nod->input(0), b = nod->input(1);
  if (ir.consts.count(a) || ir.consts.count(b)) return {};
  const std::optional<IntShape> a_shape = known_ishape(ir, a);
  const std::optional<IntShape> b_shape = known_ishape(ir, b);
  if (!a_shape || !b_shape) return {};
  if (a_shape->size() != 4 || b_shape->size() != 4) return {};
  const IntShape& as = *a_shape;
  const IntShape& bs = *b_shape;
  if (as[2] == bs[2] && as[3] == bs[3]) return {};
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    VEXOLog::w_once("The 'dynamic_input' function is enabled, disable convert_xxx_to_expand_xxx!");
    return {};
  }

  std::vector<int64_t> expand_shape(4);
  for (size_t i = 0; i < 4; ++i) expand_shape[i] = bs[i] > as[i] ? bs[i] : as[i];
  const std::array<bool, 2> expand_idx = {(as[2] == 1 && bs[2] != 1) || (as[3] == 1 && bs[3] != 1),
                                          (as[2] != 1 && bs[2] == 1) || (as[3] != 1 && bs[3] == 1)};
  Graph g(ir);
  for (int k = 0; k < 2; ++k) {
    if (!expand_idx[static_cast<size_t>(k)]) continue;
    nod->set_input(k, g.op("Expand", {nod->input(k), expand_shape}).name);
    copy_par(quant_tab, g.nodes.back()->output(0), g.nodes.back()->input(0));
  }
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  x[C, 1, 1] -> Add(a[1, C, H, W]), Mul(m[1, C, H, W]), ...    outputs [1, C, H, W]
// After:   x -> Reshape([1, C, 1, 1]) -> x4;  x4 -> Add, Mul, ...          one Reshape for all
// Run at the first such reader of x; readers of other types or output shapes keep x.
RuleResult _p_pre_reshape_for_parallel_math_op(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* node = nodes[0];
  if (node->input_size() != 2) return {};
  // An empty shape is a scalar only where the graph records it so; an unrecorded one is unknown.
  if (!recorded_rank(ir, node->input(0)) || !recorded_rank(ir, node->input(1))) return {};
  const std::optional<Shape> o_shape = ir.get_shape(node->output(0));
  if (!o_shape || o_shape->size() != 4) return {};
  std::vector<std::string> multi_usage_input;
  for (const std::string& in : node->input())
    if (ir.next_nodes(in).size() > 1) multi_usage_input.push_back(in);
  if (multi_usage_input.size() != 1) return {};
  const std::string x = multi_usage_input[0];
  const std::optional<Shape> x_shape = ir.get_shape(x);
  if (!x_shape || x_shape->size() >= o_shape->size() || !is_int_shape(*x_shape)) return {};

  auto is_math = [](const NodeProto* n) {
    return n->op_type() == "Add" || n->op_type() == "Sub" || n->op_type() == "Mul";
  };
  // The math readers of x whose output has the node's shape, in reader order.
  std::vector<NodeProto*> cur_parallel_op;
  for (NodeProto* n : ir.next_nodes(x))
    if (is_math(n) && ir.get_shape(n->output(0)) == o_shape) cur_parallel_op.push_back(n);
  if (cur_parallel_op.size() < 2 || cur_parallel_op[0] != node) return {};

  std::vector<int64_t> shape(4 - x_shape->size(), 1);
  for (const ShapeDim& d : *x_shape) shape.push_back(std::get<int64_t>(d));
  Graph g(ir);
  const std::string rs_ = g.op("Reshape", {x, shape}).name;
  for (NodeProto* n : cur_parallel_op)
    for (int i = 0; i < n->input_size(); ++i)
      if (n->input(i) == x) {
        rewrite_held(*n, [&](NodeProto& w) { w.set_input(i, rs_); });
        break;
      }
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  x[1, C, h, w], p[1, 1, H, W] -> Mul -> z
// After:   p -> Reshape([H, W]) -> p';  x, p' -> Mul -> z      small planes, float graphs
//     or:  p -> Conv(ones[C, 1, 1, 1], 1x1) -> p';  x, p' -> Mul -> z     ones of p's type
RuleResult _p_convert_mul_to_channel_pixel_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod = nodes[0];
  need_inputs(*nod, 2);
  const std::string a = nod->input(0), b = nod->input(1);
  if (ir.consts.count(a) || ir.consts.count(b)) return {};
  const std::optional<IntShape> a_shape = known_ishape(ir, a);
  const std::optional<IntShape> b_shape = known_ishape(ir, b);
  if (!a_shape || !b_shape) return {};
  if (a_shape->size() != 4 || b_shape->size() != 4) return {};
  const IntShape& as = *a_shape;
  const IntShape& bs = *b_shape;
  if (as[0] != 1 || bs[0] != 1) return {};
  if (as[1] == bs[1]) return {};
  if (as[1] != 1 && bs[1] != 1) return {};

  const int insert_index = as[1] == 1 ? 0 : 1;
  const std::string insert_input = insert_index == 0 ? a : b;
  const IntShape& ins = insert_index == 0 ? as : bs;
  const IntShape& def = insert_index == 0 ? bs : as;
  const bool conv_form =
      ir.do_quantization.value_or(false) || ir.qat || (as[2] * as[3] >= 4096 && ir.npu_target != "v2");
  // The Conv form takes float16 and float32 only.
  const std::optional<DType> dt = ir.get_dtype(insert_input);
  if (conv_form && (!dt || !is_float_type(*dt))) return {};

  auto made = std::make_unique<NodeProto>();
  std::string out;
  if (!conv_form) {
    const std::string name = node_name_join(ir, nod->name(), "_2reshape");
    const std::string shape_name = new_const_name(ir, name, "_shape");
    out = oper_name_join(ir, nod->name(), "_reshape");
    ir.set_const(shape_name, Tensor(Tensor::Shape{2}, std::vector<int64_t>{ins[2], ins[3]}));
    made->set_op_type("Reshape");
    made->set_name(name);
    made->add_input(insert_input);
    made->add_input(shape_name);
  } else {
    // Fresh names: a node or constant already bearing them must keep its own.
    const std::string weight = new_const_name(ir, nod->name(), "_mul_weight");
    out = oper_name_join(ir, nod->name(), "where_conv_out");
    ir.set_const(weight, const_like(ir, insert_input, {def[1], ins[1], 1, 1},
                                    std::vector<double>(static_cast<size_t>(def[1] * ins[1]), 1.0)));
    made->set_op_type("Conv");
    made->set_name(node_name_join(ir, nod->name(), "_conv"));
    made->add_input(insert_input);
    made->add_input(weight);
    *made->add_attribute() = AttrValue(std::vector<int64_t>{1, 1}).make_attribute("kernel_shape");
    copy_par(quant_tab, out, insert_input);
  }
  made->add_output(out);
  nod->set_input(insert_index, out);
  RuleResult res;
  res.nodes_add.push_back(std::move(made));
  return res;
}

}  // namespace vexo::rules_pointwise
