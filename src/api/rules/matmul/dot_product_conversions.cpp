// Gemm and MatMul brought to the NPU's extended matrix product exDotProduct, whose operands
// lie as [batch, k, 1, w]: the contracted axis on the channels, rows or columns on the
// width. Constant operands are laid out once in their stored values (a copy of their own
// when other nodes read them too); computed ones pass Transposes and Reshapes. A MatMul
// whose batch axes must broadcast against each other becomes one Einsum instead.
#include <numeric>
#include <set>

#include "api/rules/matmul/matmul_rules.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

double mul(double a, double b) { return a * b; }

int64_t product(const IntShape& s, size_t from, size_t to) {
  return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to),
                         int64_t{1}, std::multiplies<>());
}

// NumPy's `array * number`: the number takes the array's type first.
FoldValues scaled(const FoldValues& a, double factor) {
  return *fold_broadcast(a, FoldValues::filled({}, a.dtype, factor), mul);
}

bool no_dynamic_shapes(const IRGraph& ir) { return !ir.dynamic_shapes || ir.dynamic_shapes->empty(); }

// The two sizes of a Gemm operand; its (rows, columns) after the transpose flag.
std::pair<int64_t, int64_t> gemm_operand(const IRGraph& ir, const NodeProto& gemm, int idx, bool trans) {
  const std::string& name = gemm.input(idx);
  const std::optional<IntShape> shape = known_ishape(ir, name);
  if (!shape || shape->size() != 2)
    VEXOLog::e(pytext::format("Gemm '{}': input {} '{}' needs a known shape of two entries, has {}",
                              {gemm.name(), idx == 0 ? "A" : "B", name,
                               shape ? pytext::repr(*shape) : std::string("none")}));
  return trans ? std::make_pair((*shape)[1], (*shape)[0]) : std::make_pair((*shape)[0], (*shape)[1]);
}

AttrValue ints(std::vector<int64_t> v) { return AttrValue(std::move(v)); }

// The batch letters of an Einsum equation: a, b, ... one per batch axis of the wider
// operand, outermost first. x, y and z stay free for the matrix axes (at most 21 letters).
std::string batch_letters(size_t max_ndim) {
  std::string letters;
  for (int c = 97; c < 97 + static_cast<int>(max_ndim) - 2; ++c) letters.push_back(static_cast<char>(c));
  return letters;
}

}  // namespace

// Before:  A[m, k], B[k, n] (transA/transB), C -> Gemm(alpha, beta) -> Y[m, n]
// After:   A -> (Transpose) -> Reshape[1, k, 1, m] -+
//          B -> (Transpose) -> Reshape[1, k, 1, n] -+-> exDotProduct(+ beta·C | · alpha)
//             [-> Add(beta·C)] [-> Transpose(0, 3, 2, 1)] -> Reshape[m, n] -> Y
// A constant B goes first, so that a later rule can run the product as a convolution over
// it; the result is then Yᵀ and a Transpose restores it. A single row (m 1) against a
// computed B goes second as well: both orders hold the same elements then. alpha folds into
// a constant operand where there is one, else it is the product's "mul" epilogue.
RuleResult _p_convert_gemm_by_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* gemm = nodes[0];
  double alpha = ir.get_attr(*gemm, "alpha").as_float();
  const double beta = ir.get_attr(*gemm, "beta").as_float();
  const bool trans_a = ir.get_attr(*gemm, "transA").as_int() != 0;
  const bool trans_b = ir.get_attr(*gemm, "transB").as_int() != 0;
  const std::string a_name = gemm->input(0), b_name = gemm->input(1);
  const auto [m, k_a] = gemm_operand(ir, *gemm, 0, trans_a);
  const auto [k, n] = gemm_operand(ir, *gemm, 1, trans_b);
  (void)k_a;  // the inner size is B's; a mismatch is the model's own fault
  const bool has_c = gemm->input_size() > 2 && !gemm->input(2).empty();
  Graph g(ir);

  std::string a4;
  if (ir.consts.count(a_name)) {
    FoldValues a_val = FoldValues::of(*ir.get_const(a_name));
    if (!trans_a) a_val = fold_transpose(a_val, {1, 0});
    if (alpha != 1.0) {
      a_val = scaled(a_val, alpha);
      alpha = 1.0;
    }
    a_val.shape = {1, k, 1, m};
    a4 = rewrite_const_input(ir, *gemm, 0, "_cvt", quant_tab);
    ir.set_const(a4, a_val.tensor());
  } else {
    std::string a_t = a_name;
    if (!trans_a) a_t = g.op("Transpose", {a_name}, {}, std::nullopt, std::nullopt, {{"perm", ints({1, 0})}}).name;
    a4 = g.op("Reshape", {a_t, std::vector<int64_t>{1, k, 1, m}}).name;
  }
  const bool swap_condition = m == 1 && n != 1 && no_dynamic_shapes(ir);

  int swap_input = 0;
  std::string first, second;
  if (ir.consts.count(b_name)) {
    FoldValues b_val = FoldValues::of(*ir.get_const(b_name));
    if (trans_b) b_val = fold_transpose(b_val, {1, 0});
    if (alpha != 1.0) {
      b_val = scaled(b_val, alpha);
      alpha = 1.0;
    }
    b_val.shape = {1, k, 1, n};
    const std::string b4 = rewrite_const_input(ir, *gemm, 1, "_cvt", quant_tab);
    ir.set_const(b4, b_val.tensor());
    first = b4, second = a4, swap_input = 2;
  } else {
    std::string b_t = b_name;
    if (trans_b) b_t = g.op("Transpose", {b_name}, {}, std::nullopt, std::nullopt, {{"perm", ints({1, 0})}}).name;
    const std::string b4 = g.op("Reshape", {b_t, std::vector<int64_t>{1, k, 1, n}}).name;
    first = a4, second = b4;
    if (swap_condition) std::swap(first, second), swap_input = 1;
  }

  // beta·C in the product's layout: [1, c0, 1, c1], turned with the product in modes 1
  // and 2. A C of one value (or of no known shape) broadcasts as it is, still scaled.
  auto reshape_c = [&]() -> std::string {
    const std::string c_name = gemm->input(2);
    const std::optional<IntShape> c_shape = known_ishape(ir, c_name);
    std::optional<IntShape> rs_c;
    if (c_shape && !c_shape->empty()) {
      IntShape two = *c_shape;
      while (two.size() < 2) two.insert(two.begin(), 1);
      rs_c = IntShape{1, two[0], 1, two[1]};
    }
    const bool turned = rs_c && swap_input != 0;
    if (ir.consts.count(c_name)) {
      FoldValues c_val = FoldValues::of(*ir.get_const(c_name));
      if (rs_c) c_val.shape = Tensor::Shape(rs_c->begin(), rs_c->end());
      if (turned) c_val = fold_transpose(c_val, {0, 3, 2, 1});
      c_val = scaled(c_val, beta);
      const std::string own = rewrite_const_input(ir, *gemm, 2, "_cvt", quant_tab);
      ir.set_const(own, c_val.tensor());
      return own;
    }
    std::string c = c_name;
    if (rs_c) c = g.op("Reshape", {c, *rs_c}).name;
    if (turned) c = g.op("Transpose", {c}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
    if (beta != 1.0) c = g.op("Mul", {c, beta}).name;
    return c;
  };

  std::vector<OpInput> mm_in = {first, second};
  OpAttrs mm_attrs;
  if (alpha == 1.0 && has_c) {
    mm_in.emplace_back(reshape_c());
    mm_attrs.emplace_back("c_type", AttrValue("add"));
  } else if (alpha != 1.0) {
    mm_in.emplace_back(alpha);
    mm_attrs.emplace_back("c_type", AttrValue("mul"));
  }
  std::string cur = g.op("exDotProduct", mm_in, {}, gemm->output(0), gemm->name(), mm_attrs).name;
  if (alpha != 1.0 && has_c) cur = g.op("Add", {cur, reshape_c()}).name;
  if (swap_input == 2)
    cur = g.op("Transpose", {cur}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
  g.op("Reshape", {cur, std::vector<int64_t>{m, n}},
       OpOutputs::of(std::vector<std::optional<std::string>>(gemm->output().begin(), gemm->output().end())));
  RuleResult res;
  res.nodes_rm = {gemm};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  A[..., m, k] -> MatMul(·, B[..., k, n]) -> Y
// After:   A -> Transpose(last two) -> Reshape[batch, k, 1, m] -+
//          B -> Reshape[batch, k, 1, n] -------------------------+-> exDotProduct
//             [-> Transpose] -> Reshape(Y's shape) -> Y
// Batch axes that broadcast against each other (both sides other than all 1s):
// After:   A, B -> Einsum("abxy,abyz->abxz") -> Y
// A constant B goes first, as in the Gemm conversion, and a Transpose restores the order.
// An A of one row block ([.., 1, .., m, k] against a matrix B) folds its rows into m when
// the operands are exchanged anyway; otherwise it takes the ordinary path, since folded
// rows in second place would come out transposed.
RuleResult _p_convert_matmul_to_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* matmul = nodes[0];
  if (matmul->input_size() < 2) return {};
  const std::string a_name = matmul->input(0), b_name = matmul->input(1);
  const std::optional<IntShape> in_1_shape = known_ishape(ir, a_name);
  const std::optional<IntShape> in_2_shape = known_ishape(ir, b_name);
  std::optional<IntShape> out_shape = known_ishape(ir, matmul->output(0));
  if (!in_1_shape) return {};
  if (!in_2_shape) return {};
  // A product of two vectors is a scalar, whose shape reads as none.
  if (!out_shape && in_1_shape->size() == 1 && in_2_shape->size() == 1) out_shape = IntShape{};
  if (!out_shape) return {};
  const size_t in_1_ndim = in_1_shape->size(), in_2_ndim = in_2_shape->size();
  const size_t max_ndim = std::max(in_1_ndim, in_2_ndim);
  IntShape align_1(max_ndim - in_1_ndim, 1), align_2(max_ndim - in_2_ndim, 1);
  align_1.insert(align_1.end(), in_1_shape->begin(), in_1_shape->end());
  align_2.insert(align_2.end(), in_2_shape->begin(), in_2_shape->end());
  const IntShape batch_1(align_1.begin(), align_1.end() - std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(max_ndim)));
  const IntShape batch_2(align_2.begin(), align_2.end() - std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(max_ndim)));
  const std::set<int64_t> ones = {1};
  Graph g(ir);
  const std::vector<std::optional<std::string>> out_names(matmul->output().begin(), matmul->output().end());

  if (batch_1 != batch_2 && std::set<int64_t>(batch_1.begin(), batch_1.end()) != ones &&
      std::set<int64_t>(batch_2.begin(), batch_2.end()) != ones) {
    if (max_ndim > 23) return {};
    const std::string letters = batch_letters(max_ndim);
    auto tail = [&](size_t rank) { return rank > 2 ? letters.substr(letters.size() - (rank - 2)) : std::string(); };
    const std::string left_0 = tail(in_1_ndim) + (in_1_ndim > 1 ? "x" : "") + "y";
    const std::string left_1 = tail(in_2_ndim) + "y" + (in_2_ndim > 1 ? "z" : "");
    const std::string right = letters + (in_1_ndim > 1 ? "x" : "") + (in_2_ndim > 1 ? "z" : "");
    g.op("Einsum", {a_name, b_name}, OpOutputs::of(out_names), std::nullopt, matmul->name(),
         {{"equation", AttrValue(left_0 + "," + left_1 + "->" + right)}});
    RuleResult res;
    res.nodes_rm = {matmul};
    res.nodes_add = std::move(g.nodes);
    return res;
  }

  const bool b_const = ir.consts.count(b_name) > 0;
  const bool one_row = in_1_ndim >= 2 && (*in_1_shape)[in_1_ndim - 2] == 1;
  const bool row_exchange = one_row && in_2_ndim != 1 && in_2_shape->back() != 1 && no_dynamic_shapes(ir);
  const bool exchanged = row_exchange || b_const;

  std::optional<std::vector<int64_t>> in_1_perm;
  std::optional<IntShape> in_1_rs_shape;
  bool fake_nd_in_1 = false;
  if (in_1_ndim > 1) {
    std::vector<int64_t> perm(in_1_ndim);
    std::iota(perm.begin(), perm.end(), 0);
    std::vector<int64_t> non_1_idx;
    for (size_t i = 0; i < in_1_ndim; ++i)
      if ((*in_1_shape)[i] != 1) non_1_idx.push_back(static_cast<int64_t>(i));
    if (in_2_ndim == 2 && in_1_ndim > 2 && non_1_idx.size() == 2 && (*in_1_shape)[1] == 1 &&
        (exchanged || in_2_shape->back() == 1)) {
      const size_t j = static_cast<size_t>(non_1_idx[0]);
      const int64_t p = perm[in_1_ndim - 2], q = perm[in_1_ndim - 1], r = perm[j];
      perm[j] = p;
      perm[in_1_ndim - 2] = q;
      perm[in_1_ndim - 1] = r;
      in_1_rs_shape = IntShape{1, in_1_shape->back(), 1, product(*in_1_shape, 0, in_1_ndim - 1)};
      fake_nd_in_1 = true;
    } else {
      std::swap(perm[in_1_ndim - 2], perm[in_1_ndim - 1]);
    }
    in_1_perm = perm;
  }
  if (!in_1_rs_shape)
    in_1_rs_shape = IntShape{in_1_ndim > 2 ? product(*in_1_shape, 0, in_1_ndim - 2) : 1, in_1_shape->back(), 1,
                             in_1_ndim > 1 ? (*in_1_shape)[in_1_ndim - 2] : 1};
  const IntShape in_2_rs_shape =
      in_2_ndim > 1 ? IntShape{in_2_ndim > 2 ? product(*in_2_shape, 0, in_2_ndim - 2) : 1, (*in_2_shape)[in_2_ndim - 2],
                               1, in_2_shape->back()}
                    : IntShape{1, in_2_shape->back(), 1, 1};

  std::string rs1, rs2;
  if (ir.consts.count(a_name)) {
    FoldValues a_val = FoldValues::of(*ir.get_const(a_name));
    if (in_1_perm) a_val = fold_transpose(a_val, *in_1_perm);
    a_val.shape = Tensor::Shape(in_1_rs_shape->begin(), in_1_rs_shape->end());
    rs1 = rewrite_const_input(ir, *matmul, 0, "_cvt", quant_tab);
    ir.set_const(rs1, a_val.tensor());
  } else {
    std::string tp1 = a_name;
    if (in_1_perm) tp1 = g.op("Transpose", {a_name}, {}, std::nullopt, std::nullopt, {{"perm", ints(*in_1_perm)}}).name;
    rs1 = g.op("Reshape", {tp1, *in_1_rs_shape}).name;
  }
  bool swap_input = false;
  if (b_name == a_name && in_1_ndim == 1) {
    rs2 = rs1;
  } else if (b_const) {
    FoldValues b_val = FoldValues::of(*ir.get_const(b_name));
    b_val.shape = Tensor::Shape(in_2_rs_shape.begin(), in_2_rs_shape.end());
    rs2 = rewrite_const_input(ir, *matmul, 1, "_cvt", quant_tab);
    ir.set_const(rs2, b_val.tensor());
    swap_input = true;
  } else {
    rs2 = g.op("Reshape", {b_name, in_2_rs_shape}).name;
  }
  if (exchanged) std::swap(rs1, rs2);
  std::string cur = g.op("exDotProduct", {rs1, rs2}, {}, matmul->output(0), matmul->name()).name;
  if (fake_nd_in_1)
    cur = g.op("Transpose", {cur}, {}, std::nullopt, std::nullopt, {{"perm", ints({3, 1, 2, 0})}}).name;
  else if (swap_input)
    cur = g.op("Transpose", {cur}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
  g.op("Reshape", {cur, *out_shape}, OpOutputs::of(out_names));
  RuleResult res;
  res.nodes_rm = {matmul};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_matmul
