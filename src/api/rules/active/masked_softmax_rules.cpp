// Attention masks written as a Where with a huge negative constant in front of the softmax, as
// one exMaskedExpNorm: the constant, which ruins quantisation and float16, leaves the graph.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "api/node_kit/node_kit.h"
#include "api/rules/active/active_rules.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/perm.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

// A one-element constant strictly below this stands for minus infinity.
constexpr double value_treat_as_minusinf = -10.0;

bool is_suppression(const IRGraph& ir, const std::string& name) {
  const std::optional<Tensor> t = ir.get_const(name);
  if (!t || t->numel() != 1 || !utils_num::is_real(t->dtype())) return false;
  return utils_num::to_doubles(*t)[0] < value_treat_as_minusinf;
}

bool is_const(const IRGraph& ir, const std::string& name) { return ir.get_const(name).has_value(); }

bool is_masked_target(const std::string& t) {
  for (const char* ok : {"v2", "t3", "t4", "f2", "f3", "w1", "w2"})
    if (t == ok) return true;
  return false;
}

void set_int_attr(NodeProto& n, const char* name, int64_t v) {
  onnx::AttributeProto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

std::unique_ptr<NodeProto> transpose(const std::string& in, const std::string& out, const std::string& name,
                                     const std::vector<int64_t>& perm) {
  auto node = std::make_unique<NodeProto>();
  node->set_op_type("Transpose");
  node->set_name(name);
  node->add_input(in);
  node->add_output(out);
  onnx::AttributeProto* a = node->add_attribute();
  a->set_name("perm");
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t p : perm) a->add_ints(p);
  return node;
}

bool is_layout_op(const std::string& t) {
  return t == "Cast" || t == "Reshape" || t == "Unsqueeze" || t == "Squeeze" || t == "Transpose";
}

// The model inputs that reach `n` through nothing but layout and type changes, in depth-first
// order, once per path; empty when a computing node is on the way. The walk stops at the first
// computing node: walking on over every path above it costs time exponential in the number of
// branch-and-join blocks (residual blocks) above the mask. An explicit stack keeps long chains
// off the call stack.
std::vector<std::string> input_from_model_without_compute(const IRGraph& ir, const NodeProto& n) {
  std::vector<std::string> names;
  std::vector<const NodeProto*> todo{&n};
  while (!todo.empty()) {
    const NodeProto* at = todo.back();
    todo.pop_back();
    const std::vector<NodeProto*> pre = ir.pre_nodes(*at);
    if (pre.empty()) {
      names.insert(names.end(), at->input().begin(), at->input().end());
      continue;
    }
    for (const NodeProto* p : pre)
      if (!is_layout_op(p->op_type())) return {};
    for (auto it = pre.rbegin(); it != pre.rend(); ++it) todo.push_back(*it);
  }
  std::vector<std::string> reached;
  for (const std::string& name : names)
    if (ir.is_graph_input(name)) reached.push_back(name);
  return reached;
}

}  // namespace

// Before:  M -> Cast(to bool) -> B -> exMaskedExpNorm(X, B) ...     every reader of B masked
// After, level 3, M from a model input:  exMaskedExpNorm(X, M) ...   the Cast gone, warned
// After, below level 3:  B -> Cast(to the output type) -> exMaskedExpNorm(X, ·) ...
RuleResult _p_fuse_bool_op_to_exmaskedexpnorm(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* exmaskedexpnorm = nodes[0];
  if (exmaskedexpnorm->input_size() < 2) return {};
  const std::vector<NodeProto*> producers = ir.pre_nodes(exmaskedexpnorm->input(1));
  if (producers.size() != 1 || producers[0]->op_type() != "Cast") return {};
  NodeProto* bool_op = producers[0];
  const std::vector<NodeProto*> parallel_op = ir.next_nodes(*bool_op);
  // Each reader is given a new mask in its mask slot alone: one that reads the Cast's output
  // in another slot too (as its data) would keep reading a tensor nothing writes any more.
  const std::string& mask = bool_op->output(0);
  for (NodeProto* n : parallel_op)
    if (n->op_type() != "exMaskedExpNorm" || n->input_size() < 2 || n->input(1) != mask ||
        std::count(n->input().begin(), n->input().end(), mask) != 1)
      return {};
  Graph g(ir);
  const AttrValue to = ir.get_attr(*bool_op, "to");
  if (to.kind() != AttrValue::Kind::INT || to.as_int() != static_cast<int64_t>(DType::BOOL)) return {};
  const std::vector<std::string> input_name_reached = input_from_model_without_compute(ir, *bool_op);

  std::optional<std::string> new_input_tensor;
  Nodes remove_op;
  if (ir.opt_level < 3) {
    const std::optional<DType> out_type = ir.get_dtype(exmaskedexpnorm->output(0));
    if (!out_type) return {};
    new_input_tensor = g.op("Cast", {bool_op->output(0)}, {}, std::nullopt, std::nullopt,
                            {{"to", AttrValue(static_cast<int64_t>(*out_type))}})
                           .name;
  } else if (!input_name_reached.empty() && !is_model_output(ir, mask)) {
    const std::string warning =
        pytext::format("Cast op [{}] input value is unchange from model source input. ", {bool_op->name()}) +
        pytext::format("This op will be removed for inference speedup, but the input {} should be feed as "
                       "[0., 0., 1. ...], instead of float value not equal to 0/1.",
                       {pytext::repr(input_name_reached)});
    const std::string recommand = "To disable this optimization, please set 'optimization_level = 2' in 'vexo.config'";
    VEXOLog::w(warning + "\n" + recommand);
    remove_op.push_back(bool_op);
  } else {
    // The mask would read the Cast's unconverted input: no user promise covers that.
    return {};
  }

  RuleResult res;
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  for (NodeProto* n : parallel_op) {
    auto copy = std::make_unique<NodeProto>(*n);
    copy->set_input(1, new_input_tensor ? *new_input_tensor : bool_op->input(0));
    res.nodes_add.push_back(std::move(copy));
    remove_op.push_back(n);
  }
  res.nodes_rm = remove_op;
  return res;
}

// Before:  X -> Reshape (moves 1-dims only) -> exMaskedExpNorm(axis 3, M) -> Transpose(q) -> Y
// After:   X -> exMaskedExpNorm(axis 3, M) -> Transpose(p∘q) -> Y    (no Transpose when p∘q is the identity)
// The Reshape is a Transpose p that keeps axis 3, and a mask that varies along axis 3 only
// is the same for every row, so the masked softmax runs as well before it.
RuleResult _p_fuse_reshape_exmaskedexpnorm_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* reshape = nodes[0];
  NodeProto* exmaskedexpnorm = nodes[1];
  NodeProto* transpose = nodes[2];
  if (exmaskedexpnorm->input_size() < 2) return {};
  const std::optional<IntShape> reshape_in_shape = known_ishape(ir, reshape->input(0));
  const std::optional<IntShape> exmaskedexpnorm_in_shape = known_ishape(ir, exmaskedexpnorm->input(0));
  const std::optional<IntShape> mask_shape = known_ishape(ir, exmaskedexpnorm->input(1));
  const std::optional<IntShape> transpose_out_shape = known_ishape(ir, transpose->output(0));
  const AttrValue a = ir.get_attr(*exmaskedexpnorm, "axis", false);
  for (const auto* shape : {&reshape_in_shape, &exmaskedexpnorm_in_shape, &mask_shape, &transpose_out_shape})
    if (!*shape || (*shape)->size() != 4) return {};
  const IntShape &rin = *reshape_in_shape, &ein = *exmaskedexpnorm_in_shape, &mask = *mask_shape;
  const bool valid_axis = a.kind() == AttrValue::Kind::INT && a.as_int() == 3 && rin[3] == ein[3] && rin[3] == mask[3];
  int64_t mask_numel = 1;
  for (int64_t d : mask) mask_numel *= d;
  const bool mask_shape_only_vaild_on_axis = mask_numel == mask[3];
  const bool reshape_squeeze_same = squeeze_same(rin, ein);
  const bool sinlge_brach = ir.next_nodes(*reshape).size() == 1 && !is_model_output(ir, reshape->output(0));
  if (!valid_axis || !mask_shape_only_vaild_on_axis || !reshape_squeeze_same || !sinlge_brach) return {};
  const Perm equivalent_perm = get_equivalent_perm_for_reshape(rin, ein);
  if (equivalent_perm.empty()) return {};
  const std::vector<int64_t> tp_perm = attr_ints(ir, *transpose, "perm");
  if (tp_perm.size() != 4) return {};
  std::vector<int64_t> new_perm(4), new_out_expected(4);
  for (size_t k = 0; k < 4; ++k) {
    if (tp_perm[k] < 0 || tp_perm[k] > 3) return {};
    new_perm[k] = equivalent_perm[static_cast<size_t>(tp_perm[k])];
    new_out_expected[k] = rin[static_cast<size_t>(new_perm[k])];
  }
  if (new_out_expected != *transpose_out_shape) return {};

  auto new_exmaskedexpnorm = std::make_unique<NodeProto>(*exmaskedexpnorm);
  new_exmaskedexpnorm->set_input(0, reshape->input(0));
  ir.set_shape(exmaskedexpnorm->output(0), Shape(rin.begin(), rin.end()));
  RuleResult res;
  res.nodes_rm = nodes;
  if (new_perm == std::vector<int64_t>{0, 1, 2, 3}) {
    new_exmaskedexpnorm->set_output(0, transpose->output(0));
    res.nodes_add.push_back(std::move(new_exmaskedexpnorm));
  } else {
    auto new_tp = std::make_unique<NodeProto>(*transpose);
    ir.set_attr(*new_tp, "perm", AttrValue(new_perm));
    res.nodes_add.push_back(std::move(new_exmaskedexpnorm));
    res.nodes_add.push_back(std::move(new_tp));
  }
  return res;
}

// Before:  m -> Conv(w, b) = c;  Add(x, c) [-> Transpose] -> Softmax -> Y     |w| = |b| > 10, one element
// After:   Where(Cast(m, bool) [-> Transpose], x [-> Transpose], -w) -> Softmax copy -> Y
// w·m + b leaves the scores where m is 1 and pushes them down by w where it is 0.
RuleResult _p_fuse_conv_add_to_where_for_softmax(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* add = nodes[0];
  NodeProto* transpose = nodes.size() == 3 ? nodes[1] : nullptr;
  NodeProto* softmax = nodes.back();
  if (add->input_size() != 2) return {};
  if (ir.opset < 9) return {};  // Where came with opset 9
  // The older Softmax spans everything from the axis on; only 1s there keep it one axis.
  if (softmax->op_type() == "Softmax" && ir.opset < 13) {
    const AttrValue a = ir.get_attr(*softmax, "axis");
    const std::optional<Shape> in_shape = known_shape(ir, softmax->input(0));
    if (a.kind() != AttrValue::Kind::INT || !in_shape) return {};
    int64_t axis = a.as_int();
    const int64_t rank = static_cast<int64_t>(in_shape->size());
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return {};
    for (int64_t i = axis + 1; i < rank; ++i) {
      const int64_t* dim = std::get_if<int64_t>(&(*in_shape)[static_cast<size_t>(i)]);
      if (!dim || *dim != 1) return {};
    }
  }
  NodeProto* conv_op = nullptr;
  double weight = 0;
  for (NodeProto* p : ir.pre_nodes(*add)) {
    if (p->op_type() != "Conv" || p->input_size() < 3) continue;
    const std::optional<Tensor> w = ir.get_const(p->input(1)), b = ir.get_const(p->input(2));
    if (!w || !b || w->numel() != 1 || b->numel() != 1) continue;
    if (!utils_num::is_real(w->dtype()) || !utils_num::is_real(b->dtype())) continue;
    const double wv = utils_num::to_doubles(*w)[0], bv = utils_num::to_doubles(*b)[0];
    if (std::abs(wv) != std::abs(bv) || !(-wv < value_treat_as_minusinf)) continue;
    // A bias of +w shifts the kept scores by 2w, which must stay finite: an infinity there
    // turns the whole row into NaN, which the Where would not.
    const double top = w->dtype() == DType::FLOAT16 ? 65504.0
                       : w->dtype() == DType::FLOAT ? static_cast<double>(std::numeric_limits<float>::max())
                                                    : std::numeric_limits<double>::max();
    if (!(std::abs(wv) + std::abs(bv) <= top)) continue;
    // w·m + b position by position only without a stride or padding: the two can cancel
    // out in the shape and still move the mask.
    const std::vector<int64_t> strides = attr_ints(ir, *p, "strides"), pads = attr_ints(ir, *p, "pads");
    const std::optional<std::string> auto_pad = attr_str(ir, *p, "auto_pad");
    const bool explicit_pads = !auto_pad || *auto_pad == "NOTSET";
    if (std::any_of(strides.begin(), strides.end(), [](int64_t s) { return s != 1; })) continue;
    if (explicit_pads && std::any_of(pads.begin(), pads.end(), [](int64_t q) { return q != 0; })) continue;
    conv_op = p;
    weight = wv;
    break;
  }
  if (!conv_op || ir.opt_level < 3) return {};
  // The feature is the Add input the Conv does not write, whichever side that is.
  const int x_index = add->input(1) == conv_op->output(0) ? 0 : add->input(0) == conv_op->output(0) ? 1 : -1;
  if (x_index < 0 || add->input(x_index) == conv_op->output(0)) return {};
  // w·m + b element by element only where the Conv keeps the mask's shape (no stride, pad
  // or crop); the Where then broadcasts as the Add did.
  const std::optional<Shape> mask_shape = known_shape(ir, conv_op->input(0));
  if (!mask_shape || mask_shape != known_shape(ir, conv_op->output(0))) return {};
  // A constant mask shows its values: only 0 and 1 select as the Where does.
  if (const std::optional<Tensor> mask_values = ir.get_const(conv_op->input(0)))
    for (double v : utils_num::to_doubles(*mask_values))
      if (v != 0.0 && v != 1.0) return {};
  // The Transposes copied onto the mask and the feature need their ranks to be the Add's.
  if (transpose) {
    const std::optional<size_t> rank = recorded_rank(ir, add->output(0));
    if (!rank || recorded_rank(ir, add->input(x_index)) != rank || mask_shape->size() != *rank) return {};
  }

  const std::string warning =
      pytext::format("Conv op [{}] is used to suppress softmax output. ", {conv_op->name()}) +
      "Convert it to exmaskedexpnorm op for inference speedup.";
  const std::string recommand = "To disable this optimization, please set 'optimization_level = 2' in 'vexo.config'";
  VEXOLog::w(warning + "\n" + recommand);

  // From the softmax up, a node goes when nothing but the nodes going reads it.
  Nodes remove_ops = {softmax};
  for (NodeProto* n : {transpose, add, conv_op}) {
    if (!n || is_model_output(ir, n->output(0))) continue;
    bool only_removed = true;
    for (NodeProto* r : ir.next_nodes(*n))
      only_removed = only_removed && std::find(remove_ops.begin(), remove_ops.end(), r) != remove_ops.end();
    if (only_removed) remove_ops.push_back(n);
  }

  Graph g(ir);
  std::string cast_output = g.op("Cast", {conv_op->input(0)}, {}, std::nullopt, std::nullopt,
                                 {{"to", AttrValue(static_cast<int64_t>(DType::BOOL))}})
                                .name;
  std::string x = add->input(x_index);
  const std::string y = oper_name_join(ir, add->name(), "_inf_in");
  ir.set_const(y, const_like(ir, x, ir.get_const(conv_op->input(1))->shape(), {-weight}));
  if (transpose) {
    auto cast_tp = std::make_unique<NodeProto>(*transpose);
    const std::string cast_tp_out = oper_name_join(ir, cast_output, "_tp");
    cast_tp->set_input(0, cast_output);
    cast_tp->set_output(0, cast_tp_out);
    cast_tp->set_name(cast_tp_out);
    auto feature_tp = std::make_unique<NodeProto>(*transpose);
    const std::string feature_tp_out = oper_name_join(ir, transpose->output(0), "_tp");
    feature_tp->set_input(0, x);
    feature_tp->set_output(0, feature_tp_out);
    feature_tp->set_name(feature_tp_out);
    cast_output = cast_tp_out;
    x = feature_tp_out;
    g.nodes.push_back(std::move(cast_tp));
    g.nodes.push_back(std::move(feature_tp));
  }
  const std::string where_out = g.op("Where", {cast_output, x, y}, {}, add->output(0)).name;
  auto new_softmax = std::make_unique<NodeProto>(*softmax);
  new_softmax->set_input(0, where_out);
  g.nodes.push_back(std::move(new_softmax));

  RuleResult res;
  res.nodes_rm = remove_ops;
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

// Before:  Where(cond, C, S) -> Softmax(axis) -> Y        C one element < -10, S the scores
// After:   exMaskedExpNorm(S, cond; axis, mask_value 1) -> Y     same name as the softmax
//          (C on input 2: data the input 1, mask_value 0)
// The mask is 4-D with size 1 everywhere but the softmax axis.
RuleResult _p_fuse_where_softmax_to_exmaskedexpnorm(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (!is_masked_target(ir.npu_target)) return {};
  NodeProto* where = nodes[0];
  NodeProto* softmax = nodes[1];
  if (where->input_size() != 3) return {};
  const AttrValue a = ir.get_attr(*softmax, "axis");
  if (a.kind() != AttrValue::Kind::INT) return {};
  const std::string& mask_tensor = where->input(0);
  const std::string& x = where->input(1);
  const std::string& y = where->input(2);
  const std::optional<Shape> mask_shape = known_shape(ir, mask_tensor);
  if (!mask_shape || mask_shape->size() != 4) return {};
  int64_t axis = a.as_int();
  if (axis < 0) axis += 4;
  if (axis < 0 || axis >= 4) return {};
  for (int64_t i = 0; i < 4; ++i) {
    if (i == axis) continue;
    const int64_t* dim = std::get_if<int64_t>(&(*mask_shape)[static_cast<size_t>(i)]);
    if (!dim || *dim != 1) return {};
  }
  int64_t mask_value = 0;
  std::string feature_tensor;
  if (is_suppression(ir, x) && !is_const(ir, y)) {
    mask_value = 1;
    feature_tensor = y;
  } else if (is_suppression(ir, y) && !is_const(ir, x)) {
    mask_value = 0;
    feature_tensor = x;
  } else {
    return {};
  }
  // The masked softmax keeps the scores' shape: the Where must not broadcast them (a
  // higher-rank constant would also move the softmax axis).
  if (recorded_rank(ir, feature_tensor) != std::optional<size_t>(4) ||
      added_axes(ir, feature_tensor, where->output(0)) != std::optional<size_t>(0))
    return {};
  // The older Softmax normalises everything from the axis on; the masked one, one axis.
  if (softmax->op_type() == "Softmax" && ir.opset < 13) {
    const std::optional<Shape> data = known_shape(ir, feature_tensor);
    if (!data || data->size() != 4) return {};
    for (size_t i = static_cast<size_t>(axis) + 1; i < 4; ++i) {
      const int64_t* dim = std::get_if<int64_t>(&(*data)[i]);
      if (!dim || *dim != 1) return {};
    }
  }

  auto node = std::make_unique<NodeProto>();
  node->set_op_type("exMaskedExpNorm");
  node->set_name(softmax->name());
  node->add_input(feature_tensor);
  node->add_input(mask_tensor);
  for (const std::string& o : softmax->output()) node->add_output(o);
  set_int_attr(*node, "axis", axis);
  set_int_attr(*node, "mask_value", mask_value);
  RuleResult res;
  // A Where whose output the graph hands out stays for that output.
  if (ir.next_nodes(*where).size() == 1 && !is_model_output(ir, where->output(0)))
    res.nodes_rm = {where, softmax};
  else
    res.nodes_rm = {softmax};
  res.nodes_add.push_back(std::move(node));
  return res;
}

// Before:  X -> exMaskedExpNorm(X, M; axis 0 or 2) -> Y
// After:   Transpose(X, p) -> exMaskedExpNorm(axis 1) <- Transpose(M, p);  -> Transpose(p) -> Y
// p is its own inverse; it brings a size-1 dimension to the front where it can.
RuleResult _p_convert_exmaskedexpnorm_axis_to_1(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* node = nodes[0];
  const std::string& name = node->name();
  if (node->input_size() < 2) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, node->input(0));
  if (!in_shape || !known_shape(ir, node->output(0))) return {};
  // The exchanges are of four axes, for the data and for the mask alike.
  if (in_shape->size() != 4 || recorded_rank(ir, node->input(1)) != std::optional<size_t>(4)) return {};
  const AttrValue a = ir.get_attr(*node, "axis");
  if (a.kind() != AttrValue::Kind::INT) return {};
  int64_t axis = a.as_int();
  if (axis < 0) axis += 4;
  if (axis != 0 && axis != 2) return {};
  std::vector<int64_t> perm = {0, 1, 2, 3};
  perm[1] = axis;
  perm[static_cast<size_t>(axis)] = 1;
  const IntShape& s = *in_shape;
  if (s[static_cast<size_t>(perm[0])] > 1) {
    // With axis 0 the front is already taken by the exchange with position 1: a second
    // exchange would break the perm, so a 1 there is not looked for.
    if (axis == 0) {
      if (s[2] == 1 || s[3] == 1) return {};
    } else if (s[3] == 1) {
      std::swap(perm[0], perm[3]);
    }
  }

  const std::string tp1 = oper_name_join(ir, name, "_pre_tp"), tp2 = oper_name_join(ir, name, "_mask_pre_tp"),
                    sm = oper_name_join(ir, name, "_new");
  RuleResult res;
  res.nodes_add.push_back(transpose(node->input(0), tp1, tp1, perm));
  res.nodes_add.push_back(transpose(node->input(1), tp2, tp2, perm));
  auto masked = std::make_unique<NodeProto>();
  masked->set_op_type("exMaskedExpNorm");
  masked->set_name(sm);
  masked->add_input(tp1);
  masked->add_input(tp2);
  masked->add_output(sm);
  set_int_attr(*masked, "axis", 1);
  // The masked value as the node gives it, an integer or a float.
  for (const onnx::AttributeProto& at : node->attribute())
    if (at.name() == "mask_value") *masked->add_attribute() = at;
  res.nodes_add.push_back(std::move(masked));
  res.nodes_add.push_back(transpose(sm, node->output(0), node_name_join(ir, name, "_after_tp"), perm));
  res.nodes_rm = {node};
  return res;
}

}  // namespace vexo::rules_active
