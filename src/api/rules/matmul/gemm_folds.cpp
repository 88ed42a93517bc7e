// A constant Add, a constant Mul and a Transpose folded into the Gemm or MatMul beside them.
#include <algorithm>
#include <numeric>
#include <variant>

#include "api/rules/matmul/matmul_rules.h"
#include "api/vexo_utils/broadcast.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

double add(double a, double b) { return a + b; }
double mul(double a, double b) { return a * b; }

int input_index(const NodeProto& node, const std::string& name) {
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == name) return i;
  return -1;
}

}  // namespace

// Before:  X -> Gemm(A, B[, C]) -> Add(K) -> Y
// After:   X -> Gemm(A, B, C + K) -> Y            (K itself as C when there was none)
// The Gemm scales C by beta, so only a Gemm with beta 1 takes K unchanged; a K that would
// widen the Gemm's 2-D output stays an Add.
RuleResult _p_fuse_add_into_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* gemm = nodes[0];
  NodeProto* add_node = nodes[1];
  const int gemm_out_idx = input_index(*add_node, gemm->output(0));
  if (gemm_out_idx < 0 || add_node->input_size() != 2) return {};
  const std::string add_const_name = add_node->input(gemm_out_idx == 0 ? 1 : 0);
  if (!ir.consts.count(add_const_name)) return {};
  if (ir.get_attr(*gemm, "beta").as_float() != 1.0) return {};
  const std::optional<IntShape> k_shape = ir.get_ishape(add_const_name);
  if (!k_shape || k_shape->size() > 2) return {};
  // K must not widen the output: each extent of K other than 1 meets that very extent, also
  // where the graph knows the output's rows or columns only by name, and in every input
  // shape set.
  const std::optional<Shape> out_shape = known_shape(ir, gemm->output(0));
  for (size_t i = 0; i < k_shape->size(); ++i) {
    const int64_t k = (*k_shape)[k_shape->size() - 1 - i];
    if (k == 1) continue;
    if (!out_shape || i >= out_shape->size()) return {};
    const int64_t* dim = std::get_if<int64_t>(&(*out_shape)[out_shape->size() - 1 - i]);
    if (!dim || *dim != k) return {};
  }
  if (dynamic_sets(ir)) {
    const std::optional<std::vector<IntShape>> out_shapes = ishapes_of_every_set(ir, gemm->output(0));
    if (!out_shapes) return {};
    for (const IntShape& s : *out_shapes)
      if (!k_shape->empty() && !can_broadcast_to(*k_shape, s)) return {};
  }
  std::optional<std::string> b_name;
  std::optional<Tensor> b_const;
  if (gemm->input_size() > 2) {
    b_name = gemm->input(2);
    b_const = ir.get_const(*b_name);
    if (!b_const) return {};
  }
  std::optional<FoldValues> sum;
  if (b_name) {
    const std::optional<Tensor> k_const = ir.get_const(add_const_name);
    sum = fold_broadcast(FoldValues::of(*b_const), FoldValues::of(*k_const), add);
    if (!sum) return {};
    // C + K may overflow the type where (A·B + C) + K does not.
    if (all_finite(*b_const) && all_finite(*k_const) && !all_finite(sum->tensor())) return {};
  }

  if (b_name) {
    b_name = rewrite_const_input(ir, *gemm, 2, "_bias", quant_tab);
    ir.set_const(*b_name, sum->tensor());
    clean_min_max(quant_tab, b_name);
  } else {
    gemm->add_input(add_const_name);
  }
  gemm->set_output(0, add_node->output(0));
  RuleResult res;
  res.nodes_rm = {add_node};
  return res;
}

// Before:  X -> Mul(k) -> Gemm(·, W) -> Y          After:  X -> Gemm(W·k) -> Y
// Before:  X -> MatMul(·, W) -> Mul(s) -> Y        After:  X -> MatMul(W·s) -> Y
// A single value scales any product. In front of a Gemm that is all that folds; behind a
// MatMul a scale per output column (s along the last axis only) folds into the columns of
// its second input, never into a weight that stands first.
RuleResult _p_fuse_mul_into_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const bool mul_first = nodes[0]->op_type() == "Mul";
  NodeProto* mul_node = mul_first ? nodes[0] : nodes[1];
  NodeProto* gemm = mul_first ? nodes[1] : nodes[0];
  if (mul_node->input_size() != 2) return {};
  int c_idx = 0;
  if (ir.consts.count(mul_node->input(0))) c_idx = 0;
  else if (ir.consts.count(mul_node->input(1))) c_idx = 1;
  else return {};
  const int v_idx = 1 - c_idx;
  const FoldValues c_mul = FoldValues::of(*ir.get_const(mul_node->input(c_idx)));
  if (gemm->input_size() < 2) return {};
  const std::string w_name = ir.consts.count(gemm->input(1)) ? gemm->input(1) : gemm->input(0);
  const std::optional<Tensor> weight = ir.get_const(w_name);
  if (!weight) return {};
  const int w_idx = gemm->input(1) == w_name ? 1 : 0;
  // In front of the Gemm the Mul's output is its data alone: scaling the weight does not
  // scale a C that the Mul feeds.
  const int gemm_v_idx = gemm->input(0) == w_name ? 1 : 0;
  if (mul_first) {
    int slots = 0;
    for (const std::string& in : gemm->input()) slots += in == mul_node->output(0);
    if (slots != 1 || gemm->input(gemm_v_idx) != mul_node->output(0)) return {};
  }
  if (c_mul.size() != 1) {
    // A 1-D second input has no column axis: the product's last axis is the rows of the first.
    if (mul_first || w_idx != 1 || weight->ndim() < 2) return {};
    for (size_t k = 0; k + 1 < c_mul.shape.size(); ++k)
      if (c_mul.shape[k] != 1) return {};
    if (c_mul.shape.back() != weight->shape().back()) return {};
  }
  // The Mul must not widen the product it scales.
  if (c_mul.shape.size() > weight->ndim()) return {};
  // Where the scale or the weight could overflow their product, the order decides where
  // infinities and NaNs come out.
  if (!reorder_safe(c_mul) || !reorder_safe(FoldValues::of(*weight))) return {};
  const std::string& other = gemm->input(1 - w_idx);
  if (ir.consts.count(other) && !reorder_safe(FoldValues::of(*ir.get_const(other)))) return {};
  const std::optional<IntShape> data_shape = known_ishape(ir, mul_node->input(v_idx));
  const std::optional<IntShape> mul_out_shape = known_ishape(ir, mul_node->output(0));
  if (!data_shape || !mul_out_shape || *data_shape != *mul_out_shape) return {};

  const std::optional<FoldValues> scaled = fold_broadcast(FoldValues::of(*weight), c_mul, mul);
  if (!scaled) return {};
  const std::string w_new = rewrite_const_input(ir, *gemm, static_cast<size_t>(w_idx), "_weight", quant_tab);
  ir.set_const(w_new, scaled->tensor());
  clean_min_max(quant_tab, w_new);
  if (mul_first) gemm->set_input(gemm_v_idx, mul_node->input(v_idx));
  else gemm->set_output(0, mul_node->output(0));
  RuleResult res;
  res.nodes_rm = {mul_node};
  return res;
}

// Before:  X -> Transpose(perm, batch first) -> Reshape([N, K]) -> Gemm(·, W[K, N_out]) -> Y
// After:   X -> Reshape([N, K]) -> Gemm(·, W with its rows in X's order) -> Y
// Reordering the weight rows once replaces moving the data at every run.
RuleResult _p_fuse_transpose_into_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* transpose = nodes[0];
  NodeProto* reshape = nodes[1];
  NodeProto* gemm = nodes[2];
  std::optional<std::string> b_name;
  if (gemm->input_size() > 2) {
    b_name = gemm->input(2);
    if (!ir.consts.count(*b_name)) return {};
  }
  const double alpha = ir.get_attr(*gemm, "alpha").as_float();
  const double beta = ir.get_attr(*gemm, "beta").as_float();
  const int64_t trans_a = ir.get_attr(*gemm, "transA").as_int();
  const int64_t trans_b = ir.get_attr(*gemm, "transB").as_int();
  if (alpha != 1.0) return {};
  if (b_name && beta != 0.0 && beta != 1.0) return {};
  if (trans_a != 0 || trans_b != 0) return {};
  const std::vector<int64_t> perm = attr_ints(ir, *transpose, "perm");
  if (perm.empty() || perm[0] != 0) return {};
  // The Reshape is handed the data before the Transpose: it must not copy a dimension.
  if (reshape_reads_input_dims(ir, *reshape)) return {};
  std::vector<int64_t> perm_t(perm.size());
  std::iota(perm_t.begin(), perm_t.end(), 0);
  std::stable_sort(perm_t.begin(), perm_t.end(), [&](int64_t a, int64_t b) {
    return perm[static_cast<size_t>(a)] < perm[static_cast<size_t>(b)];
  });
  std::optional<IntShape> t_shape = known_ishape(ir, transpose->output(0));
  const std::optional<IntShape> w_shape = known_ishape(ir, gemm->input(1));
  if (!t_shape || !w_shape) return {};
  if (t_shape->size() != perm.size() || w_shape->size() != 2) return {};
  (*t_shape)[0] = 1;
  const int64_t k = std::accumulate(t_shape->begin(), t_shape->end(), int64_t{1}, std::multiplies<>());
  if (k != (*w_shape)[0]) return {};
  const std::optional<Tensor> weight_c = ir.get_const(gemm->input(1), false);
  if (!weight_c) return {};

  FoldValues weight = FoldValues::of(*weight_c);
  const int64_t n = (*w_shape)[1];
  for (int64_t i = 0; i < n; ++i) {
    FoldValues w_i{std::vector<double>(static_cast<size_t>(k)), Tensor::Shape(t_shape->begin(), t_shape->end()),
                   weight.dtype};
    for (int64_t r = 0; r < k; ++r) w_i.v[static_cast<size_t>(r)] = weight.v[static_cast<size_t>(r * n + i)];
    const FoldValues moved = fold_transpose(w_i, perm_t);
    for (int64_t r = 0; r < k; ++r) weight.v[static_cast<size_t>(r * n + i)] = moved.v[static_cast<size_t>(r)];
  }
  const std::string w_name = rewrite_const_input(ir, *gemm, 1, "_weight", quant_tab);
  ir.set_const(w_name, weight.tensor());
  reshape->set_input(0, transpose->input(0));
  RuleResult res;
  res.nodes_rm = {transpose};
  return res;
}

}  // namespace vexo::rules_matmul
