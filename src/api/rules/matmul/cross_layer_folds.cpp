// A scale behind a MatMul carried into the Conv in front of it: the MatMul is linear in each
// operand, and the layers between pass a positive scale through (Relu(s·x) = s·Relu(x) for
// s >= 0), so the Conv's weight and bias take it once.
#include <algorithm>
#include <cmath>

#include "api/rules/matmul/matmul_rules.h"
#include "common/error.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

bool is_in(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether a Clip commutes with a positive scale: each bound absent, 0 or infinite.
bool clip_scales(const IRGraph& ir, const NodeProto& clip) {
  auto bound_ok = [](double v) { return v == 0.0 || std::isinf(v); };
  for (int i = 1; i < clip.input_size() && i < 3; ++i) {
    if (clip.input(i).empty()) continue;
    const std::optional<Tensor> b = ir.get_const(clip.input(i));
    if (!b || b->numel() != 1) return false;
    if (!bound_ok(FoldValues::of(*b).v[0])) return false;
  }
  for (const char* name : {"min", "max"}) {
    const AttrValue v = ir.get_attr(clip, name, false);
    if (!v.is_none() && !bound_ok(v.as_float())) return false;
  }
  return true;
}

// Whether every Clip whose output is among `tensors` (produced along the walk) commutes.
bool clips_scale(IRGraph& ir, const std::vector<NodeProto*>& crossed) {
  for (const NodeProto* n : crossed)
    if (n->op_type() == "Clip" && !clip_scales(ir, *n)) return false;
  return true;
}

}  // namespace

std::tuple<bool, std::vector<std::string>, NodeProto*> get_cross_layers(IRGraph& ir, const std::string& tensor,
                                                                       const std::vector<std::string>& crossable_ops,
                                                                       const std::vector<std::string>& target_ops,
                                                                       const std::string& direction) {
  if (direction != "forward" && direction != "backward")
    throw Error("get_cross_layers: direction must be \"forward\" or \"backward\", not \"" + direction + "\"");
  const bool forward = direction == "forward";
  std::vector<std::string> tensors;
  std::string cur = tensor;
  // One node per step along an acyclic graph: the walk ends.
  while (true) {
    if (forward ? is_model_output(ir, cur) : is_model_input(ir, cur)) return {false, {}, nullptr};
    const std::vector<NodeProto*> cands = forward ? ir.next_nodes(cur).nodes() : ir.pre_nodes(cur);
    if (cands.size() != 1) return {false, {}, nullptr};
    NodeProto* node = cands[0];
    if (ir.pre_nodes(*node).size() != 1 || ir.next_nodes(*node).size() != 1) return {false, {}, nullptr};
    tensors.push_back(cur);
    if (is_in(target_ops, node->op_type())) return {true, tensors, node};
    if (!is_in(crossable_ops, node->op_type())) return {false, {}, nullptr};
    cur = forward ? node->output(0) : node->input(0);
  }
}

// Before:  Conv(W, b) -> [Relu|Clip|LeakyRelu|PRelu|Transpose|Reshape]* -> MatMul
//             -> [the same]* -> Mul(s) -> Y
// After:   Conv(W·s, b·s) -> ... -> MatMul -> ... -> Y
// A negative scale flips the activations, so none may stand on either side then.
RuleResult _p_cross_matmul_fuse_const_mul_into_prev_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* matmul = nodes[0];
  // A product of one tensor with itself takes the scale twice.
  if (matmul->input_size() < 2 || matmul->input(0) == matmul->input(1)) return {};
  std::vector<std::string> crossable_ops = {"Relu", "Clip", "LeakyRelu", "PRelu", "Transpose", "Reshape"};
  auto [found_mul, cross_tensors_to_mul, mul] = get_cross_layers(ir, matmul->output(0), crossable_ops, {"Mul"}, "forward");
  if (!found_mul) return {};
  if (is_model_output(ir, mul->output(0))) return {};
  std::optional<FoldValues> single_mul_value;
  for (const std::string& in : mul->input()) {
    const std::optional<Tensor> c = ir.get_const(in);
    if (!c || c->numel() != 1) continue;
    // A factor of higher rank than the data lifts the product to its rank, which the fold
    // into the weights would drop.
    const std::string& data = in == mul->input(0) ? mul->input(1) : mul->input(0);
    const std::optional<Shape> data_shape = ir.get_shape(data);
    if (!data_shape || data_shape->size() < c->shape().size()) return {};
    single_mul_value = FoldValues::of(*c);
    single_mul_value->shape = {1};
    break;
  }
  if (!single_mul_value) return {};
  std::vector<NodeProto*> forward_nodes;
  for (size_t i = 1; i < cross_tensors_to_mul.size(); ++i)
    forward_nodes.push_back(ir.pre_nodes(cross_tensors_to_mul[i])[0]);
  if (single_mul_value->v[0] < 0) {
    for (const std::string& t : cross_tensors_to_mul) {
      const std::vector<NodeProto*> pre = ir.pre_nodes(t);
      if (!pre.empty() && is_in({"Relu", "Clip", "LeakyRelu", "PRelu"}, pre[0]->op_type())) return {};
    }
    crossable_ops = {"Transpose", "Reshape"};
  }
  if (!clips_scale(ir, forward_nodes)) return {};

  // Every tensor from the Conv to the Mul takes the scale with the fold: none may be a
  // model output.
  for (const std::string& t : cross_tensors_to_mul)
    if (is_model_output(ir, t)) return {};
  NodeProto* conv = nullptr;
  std::vector<std::string> scaled;
  std::optional<Tensor> const_weight, const_bias;
  for (const std::string& in : matmul->input()) {
    auto [ok, tensors, target] = get_cross_layers(ir, in, crossable_ops, {"Conv"}, "backward");
    if (!ok) continue;
    if (std::any_of(tensors.begin(), tensors.end(), [&](const std::string& t) { return is_model_output(ir, t); }) ||
        is_model_output(ir, target->output(0)))
      continue;
    std::vector<NodeProto*> crossed;
    for (size_t i = 0; i + 1 < tensors.size(); ++i) crossed.push_back(ir.pre_nodes(tensors[i])[0]);
    if (!clips_scale(ir, crossed)) continue;
    if (target->input_size() < 2) continue;
    const_weight = ir.get_const(target->input(1));
    if (!const_weight) continue;
    if (target->input_size() == 3 && !target->input(2).empty()) {
      const_bias = ir.get_const(target->input(2));
      if (!const_bias) continue;
    }
    conv = target;
    scaled = std::move(tensors);
    break;
  }
  if (!conv) return {};
  // Every tensor from the Conv to the Mul holds s times its values after the fold, and the
  // Mul's readers read the last of them: a range the table holds for any would no longer be
  // theirs.
  scaled.insert(scaled.end(), cross_tensors_to_mul.begin(), cross_tensors_to_mul.end());
  scaled.push_back(mul->output(0));
  for (const std::string& t : scaled)
    if (quant_tab.count(t)) return {};

  auto mul_fn = [](double a, double b) { return a * b; };
  auto new_conv = std::make_unique<NodeProto>(*conv);
  const std::optional<FoldValues> new_w = fold_broadcast(FoldValues::of(*const_weight), *single_mul_value, mul_fn);
  const std::optional<FoldValues> new_b =
      const_bias ? fold_broadcast(FoldValues::of(*const_bias), *single_mul_value, mul_fn) : std::nullopt;
  if (!new_w || (const_bias && !new_b)) return {};
  // Where the scale or the weights could overflow their product, the order decides where
  // infinities and NaNs come out: inside the Conv they reach every output of the MatMul.
  if (!reorder_safe(*single_mul_value) || !reorder_safe(FoldValues::of(*const_weight)) ||
      (const_bias && !reorder_safe(FoldValues::of(*const_bias))))
    return {};
  const std::string w_name = oper_name_join(ir, conv->input(1), "_mul");
  ir.set_const(w_name, new_w->tensor());
  new_conv->set_input(1, w_name);
  if (const_bias) {
    const std::string b_name = oper_name_join(ir, conv->input(2), "_mul");
    ir.set_const(b_name, new_b->tensor());
    new_conv->set_input(2, b_name);
  }
  rewire_readers(ir, ir.next_nodes(*mul), mul->output(0), cross_tensors_to_mul.back());
  RuleResult res;
  res.nodes_rm = {mul, conv};
  res.nodes_add.push_back(std::move(new_conv));
  return res;
}

}  // namespace vexo::rules_matmul
