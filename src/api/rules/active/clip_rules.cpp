// Clamps as Clip: Min, Max and Relu pairs and compare-and-Where selections become one Clip,
// and stacked Relu and Clip nodes merge into one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "api/rules/active/active_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_active {

using namespace vexo::rules;

namespace {

RuleResult result(Nodes rm, Graph& g) {
  RuleResult res;
  res.nodes_rm = std::move(rm);
  res.nodes_add = std::move(g.nodes);
  return res;
}

std::unique_ptr<NodeProto> plain_node(const std::string& op_type, std::vector<std::string> inputs,
                                      const std::string& output, const std::string& name) {
  auto n = std::make_unique<NodeProto>();
  n->set_op_type(op_type);
  for (const std::string& in : inputs) n->add_input(in);
  n->add_output(output);
  n->set_name(name);
  return n;
}

// A one-element real constant's value.
std::optional<double> scalar_of(const std::optional<Tensor>& t) {
  if (!t || t->numel() != 1 || !utils_num::is_real(t->dtype())) return std::nullopt;
  return utils_num::to_doubles(*t)[0];
}

// The order of two one-element bounds (-1, 0, 1): integers of one type as integers, since
// int64 and uint64 values past 2^53 meet as one double; anything else as doubles.
int bound_order(const Tensor& a, const Tensor& b) {
  const auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.dtype() == b.dtype() && utils_num::is_integer(a.dtype())) {
    const int64_t x = utils_num::to_int64s(a)[0], y = utils_num::to_int64s(b)[0];
    if (a.dtype() == DType::UINT64) return sign(static_cast<uint64_t>(x), static_cast<uint64_t>(y));
    return sign(x, y);
  }
  return sign(utils_num::to_doubles(a)[0], utils_num::to_doubles(b)[0]);
}

// Whether onnxruntime runs a Clip on `data` to [lo, hi] at the graph's opset: float32 and
// float16 at every opset (below 11 with the bounds as attributes, which it refuses when
// lo > hi), the other types from 12, but for the 16-bit integers, which it runs at none.
bool clip_takes(const IRGraph& ir, const std::string& data, double lo, double hi) {
  const std::optional<DType> dt = ir.get_dtype(data);
  if (!dt) return false;
  if (*dt == DType::FLOAT || *dt == DType::FLOAT16) return ir.opset >= 11 || lo <= hi;
  return ir.opset >= 12 && *dt != DType::INT16 && *dt != DType::UINT16;
}

// The Clip of `data` to [lo, hi] in the form of the graph's opset: bound inputs from 11 on,
// the attributes min and max before.
void clip_op(IRGraph& ir, Graph& g, const std::string& data, const Tensor& lo, const Tensor& hi,
             const std::string& out, const std::string& name) {
  if (ir.opset >= 11) {
    g.op("Clip", {data, lo, hi}, OpOutputs::of(out), std::nullopt, name);
    return;
  }
  const double lo_v = utils_num::to_doubles(lo)[0], hi_v = utils_num::to_doubles(hi)[0];
  g.op("Clip", {data}, OpOutputs::of(out), std::nullopt, name,
       {{"min", AttrValue(static_cast<double>(static_cast<float>(lo_v)))},
        {"max", AttrValue(static_cast<double>(static_cast<float>(hi_v)))}});
}

}  // namespace

// Before:  X -> Min(X, c) -> Relu -> Y      or   X -> Relu -> Min(·, c) -> Y
// After:   X -> Clip(X, [0], [c]) -> Y         bounds in X's type, named as the Relu
//          (an Unsqueeze after it where a higher-rank c broadcast X up, as in the rules below)
RuleResult convert_min_relu_to_clip(IRGraph& ir, NodeProto* min, NodeProto* relu, QuantTab& quant_tab) {
  if (min->input_size() != 2) return {};
  const std::optional<Tensor> in0 = ir.get_const(min->input(0)), in1 = ir.get_const(min->input(1));
  if (in0.has_value() == in1.has_value()) return {};
  const Tensor& c = in0 ? *in0 : *in1;
  const std::optional<double> cv = scalar_of(c);
  // A NaN bound leaves the clamp to the engine's comparisons: nothing to fold into.
  if (!cv || std::isnan(*cv)) return {};
  const bool min_first = relu->input(0) == min->output(0);
  // Relu(Min(x, c)) with c < 0 is 0 everywhere, where the Clip would give c.
  if (min_first && *cv < 0.0) return {};

  const std::string data = min_first ? min->input(in0 ? 1 : 0) : relu->input(0);
  const std::string out = min_first ? relu->output(0) : min->output(0);
  // A higher-rank c broadcast the data up; the Clip keeps the data's rank.
  const std::optional<size_t> lift = added_axes(ir, data, out);
  if (!lift) return {};
  if (!clip_takes(ir, data, 0.0, *cv)) return {};
  Graph g(ir);
  clip_op(ir, g, data, const_like(ir, data, {1}, {0.0}), c.reshape({1}), out, relu->name());
  return lift_rank(ir, result({min, relu}, g), out, *lift, quant_tab);
}

// Before:  X -> Min(X, up) -> Max(·, down) -> Y      or   X -> Max(X, down) -> Min(·, up) -> Y
// After:   X -> Clip(X, down, up) -> Y                bounds in X's type, [] or [1] as they were
RuleResult convert_min_max_to_clip(IRGraph& ir, NodeProto* min, NodeProto* max, QuantTab& quant_tab) {
  if (min->input_size() != 2 || max->input_size() != 2) return {};
  const std::optional<Tensor> up = ir.get_const(min->input(1)), down = ir.get_const(max->input(1));
  if (!up || !down) return {};
  const std::optional<double> hi = scalar_of(up), lo = scalar_of(down);
  if (!hi || !lo) return {};
  // A NaN bound leaves the clamp to the engine's comparisons: nothing to fold into.
  if (std::isnan(*hi) || std::isnan(*lo)) return {};
  if (static_cast<float>(*lo) < 0.0f) return {};
  const bool min_first = max->input(0) == min->output(0);
  // Max(Min(x, up), down) with down > up is `down` everywhere, where the Clip would give up.
  if (min_first && bound_order(*down, *up) > 0) return {};

  NodeProto* first = min_first ? min : max;
  NodeProto* second = min_first ? max : min;
  // A higher-rank bound broadcast the data up; the Clip keeps the data's rank.
  const std::optional<size_t> lift = added_axes(ir, first->input(0), second->output(0));
  if (!lift) return {};
  if (!clip_takes(ir, first->input(0), *lo, *hi)) return {};
  Graph g(ir);
  // Clip takes its bounds as scalars: bounds of rank above 1 are given as [1].
  auto bound_shape = [](const Tensor& t) { return t.ndim() > 1 ? Tensor::Shape{1} : t.shape(); };
  clip_op(ir, g, first->input(0), down->reshape(bound_shape(*down)), up->reshape(bound_shape(*up)),
          second->output(0), min->name() + "_2clip");
  return lift_rank(ir, result({min, max}, g), second->output(0), *lift, quant_tab);
}

RuleResult _p_replace_min_max_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  return convert_min_max_to_clip(ir, nodes[0], nodes[1], quant_tab);
}

RuleResult _p_replace_max_min_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  return convert_min_max_to_clip(ir, nodes[1], nodes[0], quant_tab);
}

RuleResult _p_replace_min_relu_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  return convert_min_relu_to_clip(ir, nodes[0], nodes[1], quant_tab);
}

RuleResult _p_replace_relu_min_by_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  return convert_min_relu_to_clip(ir, nodes[1], nodes[0], quant_tab);
}

// Before:  X -> Relu -> Relu -> Y
// After:   X -> Relu -> Y                      named as the first
RuleResult _p_fuse_two_relu(IRGraph&, const Nodes& nodes, QuantTab&) {
  RuleResult res;
  auto relu = std::make_unique<NodeProto>();
  relu->set_op_type("Relu");
  for (const std::string& in : nodes[0]->input()) relu->add_input(in);
  for (const std::string& out : nodes[1]->output()) relu->add_output(out);
  relu->set_name(nodes[0]->name());
  res.nodes_add.push_back(std::move(relu));
  res.nodes_rm = nodes;
  return res;
}

// Before:  X -> Clip(X, lo, hi) -> Relu -> Y
// After:   X -> Clip(X, max(lo, 0), hi) -> Y       the Clip kept, writing Y; hi < 0 declines
RuleResult _p_fuse_relu_into_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* clip = nodes[0];
  NodeProto* relu = nodes[1];
  // A computed bound reads as absent below; its value is not known.
  if (computed_input(ir, *clip, 1) || computed_input(ir, *clip, 2)) return {};
  const std::optional<double> hi = scalar_of(ir.get_const_optional(*clip, 2));
  if (!hi || *hi < 0.0) return {};
  const std::optional<double> lo = scalar_of(ir.get_const_optional(*clip, 1));
  // A NaN bound leaves the clamp to the engine's comparisons: nothing to fold into.
  if (!lo || std::isnan(*lo) || std::isnan(*hi)) return {};
  if (*lo < 0.0) {
    if (clip->input_size() < 2 || clip->input(1).empty()) return {};
    // A minimum shared with other nodes stays as it is for them.
    const std::string name = rewrite_const_input(ir, *clip, 1, "_relu_min", quant_tab);
    ir.set_const(name, const_like(ir, clip->input(0), {}, {0.0}));
  }
  clip->set_output(0, relu->output(0));
  RuleResult res;
  res.nodes_rm = {relu};
  return res;
}

// Before:  X -> Clip(X, lo0, hi0) -> Clip(·, lo1, hi1) -> Y
// After:   X -> Clip(X, larger lo, smaller hi) -> Y       the bound tensors reused, named as the second
// (ranges that do not overlap clamp to one of their ends, not to the common range: declined)
RuleResult _p_fuse_two_clip(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* clip0 = nodes[0];
  NodeProto* clip1 = nodes[1];
  if (clip0->input_size() < 3 || clip1->input_size() < 3) return {};
  if (clip0->output(0) != clip1->input(0)) return {};
  if (ir.next_nodes(*clip0).size() != 1) return {};
  const std::optional<Tensor> lo0 = ir.get_const(clip0->input(1)), hi0 = ir.get_const(clip0->input(2)),
                              lo1 = ir.get_const(clip1->input(1)), hi1 = ir.get_const(clip1->input(2));
  for (const std::optional<Tensor>* t : {&lo0, &hi0, &lo1, &hi1}) {
    const std::optional<double> v = scalar_of(*t);
    if (!v) return {};
    // A NaN bound leaves the clamp to the engine's comparisons: nothing to fold into.
    if (std::isnan(*v)) return {};
  }
  const bool min_first = bound_order(*lo0, *lo1) > 0, max_first = bound_order(*hi0, *hi1) < 0;
  // One clamp to the common range only where both ranges are ranges and they meet.
  if (bound_order(*lo0, *hi0) > 0 || bound_order(*lo1, *hi1) > 0 ||
      bound_order(min_first ? *lo0 : *lo1, max_first ? *hi0 : *hi1) > 0)
    return {};

  const std::string& new_min = min_first ? clip0->input(1) : clip1->input(1);
  const std::string& new_max = max_first ? clip0->input(2) : clip1->input(2);
  RuleResult res;
  res.nodes_add.push_back(plain_node("Clip", {clip0->input(0), new_min, new_max}, clip1->output(0), clip1->name()));
  res.nodes_rm = nodes;
  return res;
}

namespace {

// The far side of a one-sided clamp: ±2^16 for float data (±65504 in float16), the type's own
// limit for integers, which may hold values past 2^16 that a clamp there would cut.
Tensor far_bound(DType t, bool above) {
  const auto limit = [&](auto lowest, auto highest) {
    // Held as the int64 of the type itself: UINT64's highest is -1 there.
    const int64_t v = above ? static_cast<int64_t>(highest) : static_cast<int64_t>(lowest);
    return utils_num::from_int64s({v}, t, {}, t);
  };
  switch (t) {
    case DType::INT8: return limit(INT8_MIN, INT8_MAX);
    case DType::UINT8: return limit(0, UINT8_MAX);
    case DType::INT16: return limit(INT16_MIN, INT16_MAX);
    case DType::UINT16: return limit(0, UINT16_MAX);
    case DType::INT32: return limit(INT32_MIN, INT32_MAX);
    case DType::UINT32: return limit(0, UINT32_MAX);
    case DType::INT64: return limit(INT64_MIN, INT64_MAX);
    case DType::UINT64: return limit(0, UINT64_MAX);
    case DType::FLOAT16: return utils_num::from_doubles({above ? 65504.0 : -65504.0}, {}, t);
    default: return utils_num::from_doubles({above ? 65536.0 : -65536.0}, {}, t);
  }
}

}  // namespace

// Before:  X -> Greater(X, c) -> Where(·, c, X) -> Y      (Less: the larger of X and c)
// After:   X -> Clip(X, -65536, c) -> Y                    Less: Clip(X, c, 65536); c made a scalar
//          (integers clamp at their type's limits)
//          (an Unsqueeze after it where a higher-rank c broadcast X up)
RuleResult _p_fuse_logic_where_to_clip(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* logic = nodes[0];
  NodeProto* where = nodes[1];
  if (logic->input_size() != 2 || where->input_size() != 3) return {};
  if (logic->input(0) != where->input(2)) return {};
  if (ir.next_nodes(*logic).size() != 1) return {};
  const std::optional<Tensor> c = ir.get_const(logic->input(1)), where_x = ir.get_const(where->input(1));
  if (!c || !where_x) return {};
  const std::optional<double> cv = scalar_of(c), wv = scalar_of(where_x);
  // (a NaN constant is no value the two could share)
  if (!cv || !wv || std::isnan(*cv) || bound_order(*c, *where_x) != 0) return {};
  const std::string& t = logic->op_type();
  const bool below = t == "Greater" || t == "GreaterOrEqual";
  if (!below && t != "Less" && t != "LessOrEqual") return {};
  // Clip takes integers from opset 12; the comparison and the Where took them before.
  const Tensor far = far_bound(c->dtype(), !below);
  const double lo = below ? utils_num::to_doubles(far)[0] : *cv, hi = below ? *cv : utils_num::to_doubles(far)[0];
  if (!clip_takes(ir, logic->input(0), lo, hi)) return {};
  // A constant past the far bound (an infinity) would clamp everything to that bound.
  if (lo > hi) return {};
  // A higher-rank constant broadcast the data up; the Clip keeps the data's rank.
  const std::optional<size_t> lift = added_axes(ir, logic->input(0), where->output(0));
  if (!lift) return {};

  if (ir.opset < 11) {
    Graph g(ir);
    clip_op(ir, g, logic->input(0), below ? far : *c, below ? *c : far, where->output(0), logic->name() + "_2clip");
    return lift_rank(ir, result(nodes, g), where->output(0), *lift, quant_tab);
  }
  // A constant other nodes read keeps its shape for them; the Clip then gets a scalar copy.
  // The pass's reader index offers the nodes that may read it: a walk over the whole node
  // list at each firing is square in a graph of many such clamps.
  std::string c_name = logic->input(1);
  auto reads_it = [&](const NodeProto& n) {
    if (std::find(nodes.begin(), nodes.end(), &n) != nodes.end()) return false;
    return std::find(n.input().begin(), n.input().end(), c_name) != n.input().end();
  };
  std::optional<bool> found = any_reader(ir, c_name, reads_it);
  bool shared = found ? *found : false;
  if (!found)
    for (const NodeProto& reader : ir.model.graph().node()) shared = shared || reads_it(reader);
  // A branch or body that reads it keeps its shape too.
  shared = shared || read_in_body(ir, c_name);
  if (shared) {
    c_name = new_const_name(ir, logic->name(), "_clip");
    ir.set_const(c_name, c->reshape({}));
    copy_par(quant_tab, c_name, logic->input(1));
  } else {
    ir.set_shape(c_name, {});
  }
  OpInput clip_min = c_name, clip_max = c_name;
  (below ? clip_min : clip_max) = far;
  Graph g(ir);
  g.op("Clip", {logic->input(0), clip_min, clip_max}, OpOutputs::of(where->output(0)), std::nullopt,
       logic->name() + "_2clip");
  return lift_rank(ir, result(nodes, g), where->output(0), *lift, quant_tab);
}

}  // namespace vexo::rules_active
