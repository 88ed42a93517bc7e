// Scaled dot-product attention, as exporters write it with plain products and a softmax,
// fused into one exDotAttend node for the targets that have the fused unit; and a scale
// left in front of such a node folded into its `scale`.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "api/rules/matmul/matmul_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

double times(double a, double b) { return a * b; }

bool has_fused_attention(const IRGraph& ir) {
  for (const char* t : {"v2", "t3", "t4", "f2", "f3"})
    if (ir.npu_target == t) return true;
  return false;
}

AttrValue ints(std::vector<int64_t> v) { return AttrValue(std::move(v)); }

IntShape pad4(IntShape s) {
  while (s.size() < 4) s.insert(s.begin(), 1);
  return s;
}

// The chain from `start` through single consumers: at most one Add and one scale (Mul or
// Div) in either order, then the closing types in `final_op` in turn; with
// `transposes_after_softmax`, Transposes may stand between the softmax and the last
// product. nullopt when the chain is anything else.
struct Chain {
  Nodes nodes;
  int transposes = 0;
};
std::optional<Chain> walk_attention_chain(IRGraph& ir, NodeProto* start, std::vector<std::string> final_op,
                                          bool transposes_after_softmax) {
  Chain chain{{start}, 0};
  std::vector<std::string> middle = {"Add", "Mul", "Div"};
  NodeProto* cur = start;
  while (true) {
    const std::vector<NodeProto*> next = ir.next_nodes(*cur);
    if (next.size() != 1) return std::nullopt;
    cur = next[0];
    chain.nodes.push_back(cur);
    std::string t = cur->op_type();
    if (final_op[0] == "Softmax" && t == "exSoftmax13") t = "Softmax";
    auto in_middle = std::find(middle.begin(), middle.end(), t);
    if (in_middle != middle.end()) {
      if (t == "Mul" || t == "Div")
        std::erase_if(middle, [](const std::string& m) { return m == "Mul" || m == "Div"; });
      else
        middle.erase(in_middle);
    } else if (t == final_op[0]) {
      middle.clear();
      final_op.erase(final_op.begin());
      if (final_op.empty()) return chain;
    } else if (transposes_after_softmax && t == "Transpose" && final_op.size() == 1) {
      ++chain.transposes;
    } else {
      return std::nullopt;
    }
  }
}

// The one value of a constant, nullopt for a computed tensor or a constant that does not
// hold exactly one element.
std::optional<double> single_value(const IRGraph& ir, const std::string& name) {
  if (!ir.consts.count(name)) return std::nullopt;
  const FoldValues v = FoldValues::of(*ir.get_const(name));
  if (v.size() != 1) return std::nullopt;
  return v.v[0];
}

size_t max_readers(IRGraph& ir, const Nodes& nodes, size_t count) {
  size_t most = 0;
  for (size_t i = 0; i < count; ++i) most = std::max(most, ir.next_nodes(*nodes[i]).size());
  return most;
}

// Whether a node of `nodes` writes `name`: a tensor that goes with the block it is in.
bool writes_tensor(const Nodes& nodes, const std::string& name) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeProto* n) {
    return std::find(n->output().begin(), n->output().end(), name) != n->output().end();
  });
}

bool writes_model_output(const IRGraph& ir, const Nodes& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const NodeProto* n) { return n->output_size() > 0 && is_model_output(ir, n->output(0)); });
}

// The scale of a Mul or Div node by a one-element constant: the constant's input position
// and the factor the scores take (a divisor's reciprocal in float32, as the model computes
// it). nullopt for any other scale node.
struct Scale {
  int c_idx = 1;
  double value = 1.0;
  bool is_div = false;
};
std::optional<Scale> scale_of(const IRGraph& ir, const NodeProto& node) {
  if (node.input_size() != 2) return std::nullopt;
  // A factor of more axes than the four of the scores widens them.
  for (const std::string& in : node.input())
    if (ir.consts.count(in) && ir.get_const(in)->ndim() > 4) return std::nullopt;
  if (node.op_type() == "Div") {
    const std::optional<double> d = single_value(ir, node.input(1));
    if (!d) return std::nullopt;
    const double reciprocal = static_cast<double>(static_cast<float>(1.0 / *d));
    // A divisor so small that its reciprocal overflows the data's type (float16 below
    // 1/65504) makes the fused factor infinite, and zero scores NaN.
    const double largest = ir.get_dtype(node.input(1)) == DType::FLOAT16 ? 65504.0 : 3.4028234663852886e38;
    if (!std::isfinite(reciprocal) || std::abs(reciprocal) > largest) return std::nullopt;
    return Scale{1, reciprocal, true};
  }
  const int c_idx = ir.consts.count(node.input(0)) ? 0 : 1;
  const std::optional<double> c = single_value(ir, node.input(c_idx));
  if (!c) return std::nullopt;
  return Scale{c_idx, *c, false};
}

}  // namespace

// Before:  q -> MatMul(·, kᵀ) [-> Add(mask)] [-> Mul(s) | Div(d)] -> Softmax(last) -> MatMul(·, v) -> Y
//          (mask and scale in either order)
// After:   q -> Transpose -> Reshape[a·b, k, 1, n] -+
//          kᵀ -> Reshape[a·b, k, 1, m] -------------+-> exDotAttend(scale, mask[a·b, m, 1, n])
//          v -> Transpose -> Reshape[a·b, c, 1, m] -+     -> Transpose -> Reshape[a, b, n, c] -> Y
// exDotAttend adds the mask after scaling, so a mask added ahead of the scale is scaled too.
// The fused unit takes at most 8192 channels.
RuleResult _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  (void)quant_tab;
  if (!has_fused_attention(ir)) return {};
  // The mask's broadcast is written as an Expand, which opset 8 brought.
  if (ir.opset < 8) return {};
  Nodes block = nodes;
  if (nodes.size() == 1) {
    const std::optional<Chain> chain = walk_attention_chain(ir, nodes[0], {"Softmax", "MatMul"}, false);
    if (!chain) return {};
    block = chain->nodes;
  }
  if (block.size() < 3 || block.size() > 5) return {};
  const bool second_is_add = block[1]->op_type() == "Add";
  NodeProto* matmul_1 = block.front();
  NodeProto* matmul_2 = block.back();
  NodeProto* softmax = block[block.size() - 2];
  NodeProto* add = nullptr;
  NodeProto* mul = nullptr;
  NodeProto* add_prev = nullptr;
  bool insert_mul = false;
  if (block.size() == 4) {
    (second_is_add ? add : mul) = block[1];
    if (add) add_prev = matmul_1;
  } else if (block.size() == 5) {
    add = second_is_add ? block[1] : block[2];
    mul = second_is_add ? block[2] : block[1];
    add_prev = second_is_add ? matmul_1 : mul;
    insert_mul = second_is_add;
  }

  const std::string src_q = matmul_1->input(0), src_k = matmul_1->input(1), src_v = matmul_2->input(1);
  // The weights multiplied by themselves have no value operand outside the block, which
  // the fused node replaces.
  if (writes_tensor(block, src_v)) return {};
  std::vector<std::optional<IntShape>> shapes = {known_ishape(ir, src_q), known_ishape(ir, src_k),
                                                 known_ishape(ir, src_v)};
  std::string mask_in;
  if (add) {
    const std::string& scores = add_prev->output(0);
    mask_in = add->input(1) == scores ? add->input(0) : add->input(1);
    // A mask the block computes itself (the scores added to themselves) goes with it.
    if (writes_tensor(block, mask_in)) return {};
    shapes.push_back(known_ishape(ir, mask_in));
  }
  if (std::any_of(shapes.begin(), shapes.end(), [](const auto& s) { return !s; })) return {};
  std::vector<IntShape> padded;
  for (const auto& s : shapes) padded.push_back(pad4(*s));
  if (add) {
    const IntShape score = {padded[0][0], padded[0][1], padded[0][2], padded[1][3]};
    for (size_t i = 0; i < 4; ++i)
      if (padded[3][i] > score[i]) return {};
  }
  const bool softmax_out_product_v = softmax->output(0) == matmul_2->input(0);
  auto nc = [](const IntShape& s) { return std::make_pair(s[0], s[1]); };
  const bool same_nc_dim = nc(padded[0]) == nc(padded[1]) && nc(padded[1]) == nc(padded[2]);
  const int64_t axis = ir.get_attr(*softmax, "axis").as_int();
  const bool softmax_on_last_dim = axis == -1 || axis == 3;
  std::optional<Scale> scale;
  if (mul) scale = scale_of(ir, *mul);
  const bool scale_in_single_value_const = !mul || scale.has_value();
  const bool no_branch = max_readers(ir, block, block.size()) == 1;
  const bool no_model_output = !writes_model_output(ir, block);
  bool feature_first = true;
  const bool matmul_1_has_const_input = ir.consts.count(src_q) || ir.consts.count(src_k);
  if (matmul_1_has_const_input && add) {
    const std::vector<NodeProto*> before_add = ir.pre_nodes(*add);
    if (before_add.size() > 1) {
      NodeProto* another = before_add[0] != add_prev ? before_add[0] : before_add[1];
      if (another->op_type() == "Mul" && ir.pre_nodes(*another).size() == 1 && another->input_size() == 2) {
        const int c_idx = ir.consts.count(another->input(0)) ? 0 : 1;
        if (single_value(ir, another->input(c_idx))) another = ir.pre_nodes(*another)[0];
      }
      // Another attention block's product feeds the same Add: it goes first.
      feature_first = !(another->op_type() == "MatMul" && ir.pre_nodes(*another).size() == 2);
    }
  }
  if (!softmax_out_product_v) return {};
  if (!softmax_on_last_dim) return {};
  if (!scale_in_single_value_const) return {};
  if (!same_nc_dim) return {};
  if (!no_branch) return {};
  if (!no_model_output) return {};
  if (!feature_first) return {};
  // Other ranks than a 4-D query, keys and values stay as they are: more axes broadcast
  // into the scores, which the [a·b, k, 1, w] layout does not hold. A mask of more axes
  // would widen them.
  if (shapes[0]->size() != 4 || shapes[1]->size() != 4 || shapes[2]->size() != 4) return {};
  if (add && shapes[3]->size() > 4) return {};
  // A 0 in a Reshape target copies the input's axis: an empty axis has no target that holds it.
  for (const auto& s : shapes)
    if (std::find(s->begin(), s->end(), int64_t{0}) != s->end()) return {};
  const int64_t dim_a = (*shapes[0])[0], dim_b = (*shapes[0])[1], dim_n = (*shapes[0])[2], dim_k = (*shapes[0])[3];
  const int64_t dim_m = (*shapes[1])[3], dim_c = (*shapes[2])[3];
  const int64_t ab = dim_a * dim_b;
  if (dim_k > 8192) return {};

  Graph g(ir);
  const std::string qt = g.op("Transpose", {src_q}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 1, 3, 2})}}).name;
  const std::string q = g.op("Reshape", {qt, std::vector<int64_t>{ab, dim_k, 1, dim_n}}).name;
  const std::string k = g.op("Reshape", {src_k, std::vector<int64_t>{ab, dim_k, 1, dim_m}}).name;
  const std::string vt = g.op("Transpose", {src_v}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 1, 3, 2})}}).name;
  const std::string v = g.op("Reshape", {vt, std::vector<int64_t>{ab, dim_c, 1, dim_m}}).name;
  std::vector<OpInput> attn_inputs = {q, k, v};
  if (add) {
    IntShape mask_shape = padded[3];
    const IntShape& unpad = *shapes[3];
    auto needs_widen = [](const IntShape& m, int64_t a, int64_t b) {
      return !(m[0] == 1 && m[1] == 1) && !(m[0] == a && m[1] == b);
    };
    bool widen = needs_widen(mask_shape, dim_a, dim_b);
    // Under shape sets the mask is widened in every set where one set needs it: a batch of 1
    // in another set would leave it as it is there, a form the sets do not share, and the
    // firing would be undone for all of them (the mask then meets the quantiser beside the
    // scores it hides).
    if (!widen && ir.dynamic_shapes && !ir.consts.count(mask_in)) {
      auto m_sets = ir.dynamic_shapes->find(mask_in), q_sets = ir.dynamic_shapes->find(src_q);
      if (m_sets != ir.dynamic_shapes->end() && q_sets != ir.dynamic_shapes->end() &&
          m_sets->second.size() == q_sets->second.size())
        for (size_t i = 0; i < m_sets->second.size() && !widen; ++i) {
          const Shape &m = m_sets->second[i], &q = q_sets->second[i];
          if (m.empty() || q.size() != 4 || !is_int_shape(m) || !is_int_shape(q)) continue;
          const IntShape q4 = int_shape(q);
          widen = needs_widen(pad4(int_shape(m)), q4[0], q4[1]);
        }
    }
    const Tensor::Shape widened = {dim_a, dim_b, mask_shape[2], mask_shape[3]};
    if (ir.consts.count(mask_in)) {
      FoldValues mask = FoldValues::of(*ir.get_const(mask_in));
      mask.shape = Tensor::Shape(mask_shape.begin(), mask_shape.end());
      if (insert_mul) mask = *fold_broadcast(mask, FoldValues::filled({}, mask.dtype, scale->value), times);
      if (widen) mask = *fold_broadcast(mask, FoldValues::filled({dim_a, dim_b, 1, 1}, mask.dtype, 1.0), times);
      mask = fold_transpose(mask, {0, 1, 3, 2});
      mask.shape = {mask.shape[0] * mask.shape[1], mask.shape[2], 1, mask.shape[3]};
      const std::string mask_name = oper_name_join(ir, mask_in, "_cvt4sdpa");
      ir.set_const(mask_name, mask.tensor());
      attn_inputs.emplace_back(mask_name);
    } else {
      std::string m = mask_in;
      if (insert_mul) {
        // The scale keeps its input position.
        const std::string mul_out = oper_name_join(ir, mask_in, "_mul");
        std::string factor = mul->input(scale->c_idx);
        // A factor of more axes than the mask would give the scaled mask its rank, and the
        // swap below is chosen by the mask's own rank: such a factor goes as one value.
        const bool widens = !scale->is_div && ir.get_const(factor)->ndim() > shapes[3]->size();
        if (scale->is_div) {
          factor = new_const_name(ir, mul->input(1), "_reciprocal");
          ir.set_const(factor, const_like(ir, mask_in, {}, {scale->value}));
        } else if (widens) {
          factor = new_const_name(ir, factor, "_value");
          ir.set_const(factor, const_like(ir, mask_in, {}, {scale->value}));
        }
        std::vector<OpInput> mul_in(2);
        mul_in[static_cast<size_t>(scale->c_idx)] = factor;
        mul_in[static_cast<size_t>(1 - scale->c_idx)] = m;
        m = g.op("Mul", mul_in, OpOutputs::of(mul_out), std::nullopt, mul_out).name;
      }
      size_t rank = unpad.size();
      if (widen) {
        // A mask of fewer axes is first brought to its padded four.
        if (rank != 4) m = g.op("Reshape", {m, mask_shape}).name, rank = 4;
        m = g.op("Expand", {m, std::vector<int64_t>(widened.begin(), widened.end())}).name;
      }
      if (rank >= 2) {
        std::vector<int64_t> tp_perm = rank == 2 ? std::vector<int64_t>{1, 0}
                                       : rank == 3 ? std::vector<int64_t>{0, 2, 1}
                                                   : std::vector<int64_t>{0, 1, 3, 2};
        m = g.op("Transpose", {m}, {}, std::nullopt, std::nullopt, {{"perm", ints(tp_perm)}}).name;
      }
      if (widen) mask_shape[0] = dim_a, mask_shape[1] = dim_b;
      m = g.op("Reshape", {m, std::vector<int64_t>{mask_shape[0] * mask_shape[1], mask_shape[3], 1, mask_shape[2]}}).name;
      attn_inputs.emplace_back(m);
    }
  }
  const double scale_value = scale ? scale->value : 1.0;
  const std::string attn = g.op("exDotAttend", attn_inputs, {}, matmul_2->output(0), matmul_2->name() + "_2sdpa",
                                {{"scale", AttrValue(scale_value)}}).name;
  const std::string attn_tp = g.op("Transpose", {attn}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 2, 3, 1})}}).name;
  g.op("Reshape", {attn_tp, std::vector<int64_t>{dim_a, dim_b, dim_n, dim_c}}, OpOutputs::of(matmul_2->output(0)));
  RuleResult res;
  res.nodes_rm = block;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  k4, q4 -> exDotProduct[+mask | ·s'] [-> Mul(s) | Div(d)] -> exSoftmax13(keys)
//             [-> Transpose(0, 3, 2, 1)] -> exDotProduct(v, ·) [epilogue] -> Y
// After:   q4, k4, v -> Transpose(0, 3, 2, 1) -> exDotAttend(scale s·s', mask) [-> Transpose] [-> epilogue] -> Y
// The same block after the MatMul conversion: keys first, scores [b, m, 1, n] with the key
// positions on the channels, where the softmax runs.
RuleResult _p_fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa(IRGraph& ir, const Nodes& nodes,
                                                                        QuantTab& quant_tab) {
  (void)quant_tab;
  if (!has_fused_attention(ir)) return {};
  if (nodes.size() != 1) return {};
  const std::optional<Chain> chain = walk_attention_chain(ir, nodes[0], {"exSoftmax13", "exDotProduct"}, true);
  if (!chain) return {};
  const Nodes& block = chain->nodes;
  const bool middle_tp = chain->transposes == 1;
  if (chain->transposes > 1 || block.size() > 6) return {};
  NodeProto* matmul_1 = block.front();
  NodeProto* matmul_2 = block.back();
  NodeProto* transpose = middle_tp ? block[block.size() - 2] : nullptr;
  // The fused block stands for scores whose query and key axes that Transpose swaps; any
  // other perm hands the last product another matrix.
  if (transpose && attr_ints(ir, *transpose, "perm") != std::vector<int64_t>{0, 3, 2, 1}) return {};
  NodeProto* softmax = block[block.size() - (middle_tp ? 3 : 2)];
  NodeProto* add = nullptr;
  NodeProto* mul = nullptr;
  for (size_t i = 1; i + (middle_tp ? 3 : 2) < block.size(); ++i)
    (block[i]->op_type() == "Add" ? add : mul) = block[i];
  std::optional<Scale> scale;
  if (mul) {
    scale = scale_of(ir, *mul);
    if (mul->op_type() == "Div" && !scale) return {};
  }
  const std::string src_q = matmul_1->input(middle_tp ? 0 : 1), src_k = matmul_1->input(middle_tp ? 1 : 0);
  const std::string& softmax_side = (middle_tp ? transpose : softmax)->output(0);
  const bool insert_tp_after_matmul_2 = softmax_side == matmul_2->input(0);
  const int v_idx = insert_tp_after_matmul_2 ? 1 : 0;
  if (matmul_2->input_size() < 2) return {};
  const std::string src_v = matmul_2->input(v_idx);
  // The weights multiplied by themselves have no value operand outside the block.
  if (src_v == softmax_side) return {};

  if (add) return {};
  const std::optional<IntShape> q_shape = known_ishape(ir, src_q), k_shape = known_ishape(ir, src_k),
                                v_shape = known_ishape(ir, src_v);
  if (!q_shape || !k_shape || !v_shape) return {};
  const IntShape q4 = pad4(*q_shape), k4 = pad4(*k_shape), v4 = pad4(*v_shape);
  if (q4.size() != 4 || k4.size() != 4 || v4.size() != 4) return {};
  // Only the [batch, k, 1, w] layout: exDotProduct folds a third axis into its batch,
  // exDotAttend into the width.
  if (q4[2] != 1 || k4[2] != 1 || v4[2] != 1) return {};
  // One batch, sizes of 1 broadcasting, as exDotAttend takes them.
  {
    int64_t batch = 1;
    for (int64_t b : {q4[0], k4[0], v4[0]}) {
      if (b == 1) continue;
      if (batch != 1 && b != batch) return {};
      batch = b;
    }
  }
  const int64_t dim_k = q4[1], dim_m = k4[3], dim_c = v4[1];
  if (dim_k > 8192) return {};
  const bool qkv_is_all_feature = !ir.consts.count(src_q) && !ir.consts.count(src_k) && !ir.consts.count(src_v);
  const bool softmax_out_product_v = softmax_side == matmul_2->input(1 - v_idx);
  const bool same_km_dim = dim_k == k4[1] && dim_m == dim_c;
  const bool softmax_on_channel_dim = ir.get_attr(*softmax, "axis").as_int() == (middle_tp ? 3 : 1);
  const bool scale_in_single_value_const = !mul || scale.has_value();
  const bool no_branch = max_readers(ir, block, block.size() - 1) == 1;
  const bool no_model_output = !writes_model_output(ir, block);
  if (!qkv_is_all_feature) return {};
  if (!softmax_out_product_v) return {};
  if (!softmax_on_channel_dim) return {};
  if (!scale_in_single_value_const) return {};
  if (!same_km_dim) return {};
  if (!no_branch) return {};
  if (!no_model_output) return {};
  double scale_value = scale ? scale->value : 1.0;
  std::string mask_in;
  if (matmul_1->input_size() == 3) {
    const std::optional<std::string> c_type = attr_str(ir, *matmul_1, "c_type");
    if (c_type == "mul") {
      const std::optional<double> epilogue = single_value(ir, matmul_1->input(2));
      if (!epilogue) return {};
      scale_value *= *epilogue;
    } else if (c_type == "add") {
      mask_in = matmul_1->input(2);
      // exDotAttend takes a mask of [B, M, 1, N] that broadcasts into the scores; one of
      // fewer axes, or one that widens the scores, has no such form.
      const std::optional<IntShape> mask_shape = known_ishape(ir, mask_in);
      const std::optional<IntShape> score_shape = known_ishape(ir, matmul_1->output(0));
      if (!mask_shape || !score_shape || mask_shape->size() != 4 || score_shape->size() != 4 || (*mask_shape)[2] != 1)
        return {};
      for (size_t i = 0; i < 4; ++i)
        if ((*mask_shape)[i] != 1 && (*mask_shape)[i] != (*score_shape)[i]) return {};
    }
  }
  // The last product's epilogue, which comes back after the attention.
  std::optional<std::string> cal_type;
  if (matmul_2->input_size() == 3) {
    // The epilogue comes back after the fused node: what it reads must outlive the block.
    if (writes_tensor(block, matmul_2->input(2))) return {};
    const std::optional<std::string> c_type = attr_str(ir, *matmul_2, "c_type");
    if (c_type != "mul" && c_type != "add") return {};
    cal_type = *c_type == "mul" ? "Mul" : "Add";
  }

  Graph g(ir);
  const std::string v = g.op("Transpose", {src_v}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
  std::vector<OpInput> attn_inputs = {src_q, src_k, v};
  if (!mask_in.empty()) {
    // The epilogue adds the mask before the scale Mul, exDotAttend after its scale: the mask
    // takes the Mul's factor with it.
    const double mask_factor = scale ? scale->value : 1.0;
    if (ir.consts.count(mask_in)) {
      FoldValues mask = FoldValues::of(*ir.get_const(mask_in));
      if (middle_tp) mask = fold_transpose(mask, {0, 3, 2, 1});
      if (mask_factor != 1.0) mask = *fold_broadcast(mask, FoldValues::filled({}, mask.dtype, mask_factor), times);
      if (middle_tp || mask_factor != 1.0) attn_inputs.emplace_back(mask.tensor());
      else attn_inputs.emplace_back(mask_in);
    } else {
      std::string m = mask_in;
      if (middle_tp) m = g.op("Transpose", {m}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
      if (mask_factor != 1.0) m = g.op("Mul", {m, const_like(ir, mask_in, {}, {mask_factor})}).name;
      attn_inputs.emplace_back(m);
    }
  }
  const std::string sdpa = g.op("exDotAttend", attn_inputs, {}, matmul_2->output(0), matmul_2->name() + "_2sdpa",
                                {{"scale", AttrValue(scale_value)}}).name;
  if (insert_tp_after_matmul_2)
    g.op("Transpose", {sdpa}, OpOutputs::of(matmul_2->output(0)), std::nullopt, std::nullopt,
         {{"perm", ints({0, 3, 2, 1})}});
  else
    g.nodes.back()->set_output(0, matmul_2->output(0));
  if (cal_type) {
    NodeProto* last = g.nodes.back().get();
    const std::string cal_in =
        g.op(*cal_type, {Absent{}, matmul_2->input(2)},
             OpOutputs::of(std::vector<std::optional<std::string>>(matmul_2->output().begin(), matmul_2->output().end())))
            .name;
    last->set_output(0, cal_in);
  }
  RuleResult res;
  res.nodes_rm = block;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  x -> Mul(c) -> exDotAttend (as q or k)       After:  x -> exDotAttend(scale·c)
// The scores are linear in q and in k, so a single factor on either moves into `scale`. A
// Mul feeding both q and k scales the scores twice and stays.
RuleResult _p_fuse_mul_into_sdpa(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  (void)quant_tab;
  NodeProto* mul_node = nodes[0];
  if (mul_node->input_size() != 2) return {};
  NodeProto* sdpa = get_connected_node(ir, *mul_node, {"exDotAttend"}, "", {}, {"Reshape", "Transpose"}).first;
  const std::string& out = mul_node->output(0);
  const bool multi_used = is_model_output(ir, out) || ir.next_nodes(*mul_node).size() > 1;
  const bool all_feature_in = !ir.consts.count(mul_node->input(0)) && !ir.consts.count(mul_node->input(1));
  if (!sdpa || multi_used || all_feature_in) return {};
  const bool as_q = sdpa->input_size() > 0 && sdpa->input(0) == out;
  const bool as_k = sdpa->input_size() > 1 && sdpa->input(1) == out;
  if (as_q == as_k) return {};
  // The scale folds into the product of q and k alone: read as the values too, the Mul's
  // output must stay.
  if (std::count(sdpa->input().begin(), sdpa->input().end(), out) != 1) return {};
  const int c_idx = ir.consts.count(mul_node->input(0)) ? 0 : 1;
  const FoldValues c_mul = FoldValues::of(*ir.get_const(mul_node->input(c_idx)));
  if (c_mul.size() != 1) return {};
  // A constant of more axes than the other operand gives the Mul's output those leading 1s:
  // without the Mul the attention would read an operand of lower rank. Attention operands
  // hold at least two axes, so a constant of two or fewer never widens one.
  const size_t c_rank = c_mul.shape.size();
  if (c_rank > 2) {
    const std::optional<size_t> x_rank = recorded_rank(ir, mul_node->input(1 - c_idx));
    if (!x_rank || *x_rank < c_rank) return {};
  }
  const double scale = ir.get_attr(*sdpa, "scale").as_float();
  ir.set_attr(*sdpa, "scale", AttrValue(static_cast<double>(static_cast<float>(scale * c_mul.v[0]))));
  rewire_readers(ir, ir.next_nodes(*mul_node), out, mul_node->input(1 - c_idx));
  RuleResult res;
  res.nodes_rm = {mul_node};
  return res;
}

}  // namespace vexo::rules_matmul
