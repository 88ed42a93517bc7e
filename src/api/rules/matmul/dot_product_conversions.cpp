// Gemm and MatMul brought to the NPU's convolution or to its extended matrix product exDotProduct, whose operands
// lie as [batch, k, 1, w]: the contracted axis on the channels, rows or columns on the
// width. Constant operands are laid out once in their stored values (a copy of their own
// when other nodes read them too); computed ones pass Transposes and Reshapes. A MatMul
// whose batch axes must broadcast against each other becomes one Einsum instead.
#include <algorithm>
#include <numeric>
#include <set>

#include "api/model_net/graph_names.h"
#include "api/node_kit/node_kit.h"
#include "api/rules/matmul/compiler_query.h"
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

// No transpose, and the one of a matrix.
const std::vector<int64_t> kKeep, kTurn2 = {1, 0};

// A constant in an operand's layout: transposed by `perm` (none when empty), then read as
// `shape`. Its elements are moved in their own type, none computed.
Tensor laid_out(const Tensor& t, const std::vector<int64_t>& perm, const Tensor::Shape& shape) {
  return (perm.empty() ? t : transpose_const(t, perm)).reshape(shape);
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

// The name under which `node` lays out its constant input `idx`: the shared-constant copy,
// or a fresh constant when the node reads the same constant at another input too, whose
// values must stay for that input.
std::string own_layout_const(IRGraph& ir, NodeProto& node, size_t idx, const std::string& suffix,
                             QuantTab& quant_tab) {
  const std::string& name = node.input(static_cast<int>(idx));
  for (int i = 0; i < node.input_size(); ++i)
    if (static_cast<size_t>(i) != idx && node.input(i) == name) return new_const_name(ir, name, suffix);
  return rewrite_const_input(ir, node, idx, suffix, quant_tab);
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
  need_inputs(*gemm, 2);
  double alpha = ir.get_attr(*gemm, "alpha").as_float();
  const double beta = ir.get_attr(*gemm, "beta").as_float();
  const bool trans_a = ir.get_attr(*gemm, "transA").as_int() != 0;
  const bool trans_b = ir.get_attr(*gemm, "transB").as_int() != 0;
  const std::string a_name = gemm->input(0), b_name = gemm->input(1);
  const auto [m, k_a] = gemm_operand(ir, *gemm, 0, trans_a);
  const auto [k, n] = gemm_operand(ir, *gemm, 1, trans_b);
  (void)k_a;  // the inner size is B's; a mismatch is the model's own fault
  // An empty operand has no product to lay out, and a 0 in the Reshape targets below would
  // copy the input's size instead.
  if (m == 0 || k == 0 || n == 0) return {};
  const bool has_c = gemm->input_size() > 2 && !gemm->input(2).empty();
  Graph g(ir);

  std::string a4;
  if (ir.consts.count(a_name)) {
    Tensor a_val = laid_out(*ir.get_const(a_name), !trans_a ? kTurn2 : kKeep, {1, k, 1, m});
    if (alpha != 1.0) {
      a_val = scaled(FoldValues::of(a_val), alpha).tensor();
      alpha = 1.0;
    }
    a4 = own_layout_const(ir, *gemm, 0, "_cvt", quant_tab);
    ir.set_const(a4, a_val);
  } else {
    std::string a_t = a_name;
    if (!trans_a) a_t = g.op("Transpose", {a_name}, {}, std::nullopt, std::nullopt, {{"perm", ints({1, 0})}}).name;
    a4 = g.op("Reshape", {a_t, std::vector<int64_t>{1, k, 1, m}}).name;
  }
  const bool swap_condition = m == 1 && n != 1 && no_dynamic_shapes(ir);

  int swap_input = 0;
  std::string first, second;
  if (ir.consts.count(b_name)) {
    Tensor b_val = laid_out(*ir.get_const(b_name), trans_b ? kTurn2 : kKeep, {1, k, 1, n});
    if (alpha != 1.0) {
      b_val = scaled(FoldValues::of(b_val), alpha).tensor();
      alpha = 1.0;
    }
    const std::string b4 = own_layout_const(ir, *gemm, 1, "_cvt", quant_tab);
    ir.set_const(b4, b_val);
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
      const std::string own = own_layout_const(ir, *gemm, 2, "_cvt", quant_tab);
      ir.set_const(own, c_val.tensor());
      return own;
    }
    std::string c = c_name;
    if (rs_c) c = g.op("Reshape", {c, *rs_c}).name;
    if (turned) c = g.op("Transpose", {c}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
    // beta in C's own element type: a Mul takes one type for both operands.
    if (beta != 1.0) c = g.op("Mul", {c, const_like(ir, c_name, {}, {beta})}).name;
    return c;
  };

  std::vector<OpInput> mm_in = {first, second};
  OpAttrs mm_attrs;
  if (alpha == 1.0 && has_c) {
    mm_in.emplace_back(reshape_c());
    mm_attrs.emplace_back("c_type", AttrValue("add"));
  } else if (alpha != 1.0) {
    mm_in.emplace_back(const_like(ir, a_name, {}, {alpha}));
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
// After:   A, B -> Einsum("...xy,...yz->...xz") -> Y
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
  // An empty operand has no product to lay out, and a 0 in the Reshape targets below would
  // copy the input's size instead.
  for (const IntShape* s : std::initializer_list<const IntShape*>{&*in_1_shape, &*in_2_shape, &*out_shape})
    if (std::find(s->begin(), s->end(), 0) != s->end()) return {};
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
    if (!einsum_computes(ir, a_name)) return {};
    // The batch axes go under an ellipsis: an Einsum letter names one size in every term,
    // the ellipsis broadcasts as MatMul does. Both operands hold the two matrix axes here
    // (a batch other than all 1s), and the narrower one takes leading 1s, since the
    // ellipsis must stand for as many axes in both terms.
    const std::string ein_a = in_1_ndim < max_ndim ? g.op("Reshape", {a_name, align_1}).name : a_name;
    const std::string ein_b = in_2_ndim < max_ndim ? g.op("Reshape", {b_name, align_2}).name : b_name;
    g.op("Einsum", {ein_a, ein_b}, OpOutputs::of(out_names), std::nullopt, matmul->name(),
         {{"equation", AttrValue(std::string("...xy,...yz->...xz"))}});
    RuleResult res;
    res.nodes_rm = {matmul};
    res.nodes_add = std::move(g.nodes);
    return res;
  }

  // exDotProduct computes integers in float64: exact only below 2^53, and it does not wrap
  // on overflow as MatMul does.
  const std::optional<DType> dtype = ir.get_dtype(a_name);
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16 && dtype != DType::DOUBLE) return {};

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
    // The two sizes above 1 must be a batch axis and k: with m above 1 the rows would fold
    // in another order than the product's.
    if (in_2_ndim == 2 && in_1_ndim > 2 && non_1_idx.size() == 2 && (*in_1_shape)[1] == 1 &&
        non_1_idx[1] == static_cast<int64_t>(in_1_ndim) - 1 && (*in_1_shape)[in_1_ndim - 2] == 1 &&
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
    const Tensor a_val = laid_out(*ir.get_const(a_name), in_1_perm ? *in_1_perm : kKeep,
                                  Tensor::Shape(in_1_rs_shape->begin(), in_1_rs_shape->end()));
    rs1 = own_layout_const(ir, *matmul, 0, "_cvt", quant_tab);
    ir.set_const(rs1, a_val);
  } else {
    std::string tp1 = a_name;
    if (in_1_perm) tp1 = g.op("Transpose", {a_name}, {}, std::nullopt, std::nullopt, {{"perm", ints(*in_1_perm)}}).name;
    rs1 = g.op("Reshape", {tp1, *in_1_rs_shape}).name;
  }
  bool swap_input = false;
  if (b_name == a_name && in_1_ndim == 1) {
    rs2 = rs1;
  } else if (b_const) {
    const Tensor b_val = laid_out(*ir.get_const(b_name), kKeep, Tensor::Shape(in_2_rs_shape.begin(), in_2_rs_shape.end()));
    rs2 = own_layout_const(ir, *matmul, 1, "_cvt", quant_tab);
    ir.set_const(rs2, b_val);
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

namespace {

Tensor int64_list(const std::vector<int64_t>& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

std::string shape_const(IRGraph& ir, const std::string& base, const std::vector<int64_t>& shape) {
  const std::string c = new_const_name(ir, base, "_shape");
  ir.set_const(c, int64_list(shape));
  return c;
}

// beta·C as a constant of its own, flattened to `flat_len` entries when given (a single
// value repeated); nullopt when the flattened length does not fit.
std::optional<std::string> scaled_c(IRGraph& ir, NodeProto& gemm, double beta, std::optional<int64_t> flat_len,
                                    QuantTab& quant_tab, bool write) {
  FoldValues c = FoldValues::of(*ir.get_const(gemm.input(2)));
  if (flat_len) {
    if (c.shape.empty()) c = FoldValues::filled({*flat_len}, c.dtype, c.v[0]);
    c.shape = {static_cast<int64_t>(c.size())};
    if (static_cast<int64_t>(c.size()) != *flat_len) return std::nullopt;
  }
  if (beta != 1.0) c = scaled(c, beta);
  if (!write) return std::string();
  const std::string own = own_layout_const(ir, gemm, 2, "_bias", quant_tab);
  ir.set_const(own, c.tensor());
  return own;
}

}  // namespace

// Before:  A[M, K], B const [K, N] (transB), C -> Gemm -> Y[M, N]
// After:   A -> Reshape[M, K, 1, 1] -> Conv(B as [N, K, 1, 1], bias C) -> Reshape[M, N] -> Y
//          with the compiler's Transposes: Reshape[1, M, K, 1] -> Transpose(0, 2, 3, 1) -> Conv
//             -> Transpose(0, 3, 1, 2) -> Reshape;  K above 8192: K folded into an h×w window
// Before:  A const [M, K], B[K, N] -> Gemm -> Y
// After:   B -> Reshape[1, K, N, 1] -> Conv(A as [M, K, 1, 1]) -> Reshape[M, N] -> Y
// A C that is no bias per output channel is added after the chain. beta scales a constant C
// (0 drops it); a computed C under beta other than 1 keeps the Gemm.
RuleResult _p_convert_gemm_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* gemm = nodes[0];
  // Conv computes floating-point data only, and onnxruntime has no float64 Conv.
  const std::optional<DType> dtype = ir.get_dtype(gemm->input(0));
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16) return {};
  const std::optional<IntShape> out_shape = known_ishape(ir, gemm->output(0));
  if (!out_shape) return {};
  // An empty product has nothing to lay out, and a 0 in the last Reshape's target would copy
  // the Conv output's extent instead.
  if (std::find(out_shape->begin(), out_shape->end(), 0) != out_shape->end()) return {};
  const double alpha = ir.get_attr(*gemm, "alpha").as_float();
  const double beta = ir.get_attr(*gemm, "beta").as_float();
  const int64_t trans_a = ir.get_attr(*gemm, "transA").as_int();
  const int64_t trans_b = ir.get_attr(*gemm, "transB").as_int();
  const std::string a_name = gemm->input(0), b_in = gemm->input(1);
  bool has_c = gemm->input_size() > 2 && !gemm->input(2).empty() && beta != 0.0;
  bool c_to_bias = false;
  std::optional<IntShape> c_shape;
  if (has_c) {
    const bool c_const = ir.consts.count(gemm->input(2)) > 0;
    if (!c_const && beta != 1.0) return {};
    c_shape = known_ishape(ir, gemm->input(2));
    if (!c_shape) c_shape = IntShape{};  // a scalar
    c_to_bias = c_const && !(c_shape->size() > 1 && (*c_shape)[0] != 1);
  }
  const bool b_const = ir.consts.count(b_in) > 0;
  if (!b_const && !ir.consts.count(a_name)) return {};
  // A C that beta 0 drops loses its reader: one fed at run time would leave the model.
  std::vector<std::string> kept = {a_name, b_in};
  if (has_c) kept.push_back(gemm->input(2));
  if (leaves_graph_input_unread(ir, {gemm}, kept)) return {};

  Graph g(ir);
  std::string last;
  // Free names, taken before any constant of the firing: the records below are kept under
  // them, and a name another node bears would be changed at insertion while its record
  // stayed on that other node.
  const std::string name = node_name_join(ir, gemm->name(), "_2conv");
  const std::string rs1_name = node_name_join(ir, name, "_reshape1"), rs2_name = node_name_join(ir, name, "_reshape2");
  const std::string tp1_name = node_name_join(ir, name, "_transpose1"), tp2_name = node_name_join(ir, name, "_transpose2");
  const std::string add_name = node_name_join(ir, name, "_add");
  if (b_const) {
    const std::optional<IntShape> in_shape = known_ishape(ir, a_name);
    if (!in_shape || in_shape->size() != 2) return {};
    const int64_t m = (*in_shape)[0], k = (*in_shape)[1];
    std::vector<int64_t> reshape1_shape = {m, k, 1, 1};
    bool channel_cut_down = false;
    VEXOConvShape conv_shape;
    conv_shape.target = "DEVED " + ir.npu_target;
    auto rec = quant_tab.find(a_name);
    conv_shape.conv_dtype = rec != quant_tab.end() ? rec->second.dtype : "int8";
    conv_shape.input_shape = {m, k, 1, 1};
    conv_shape.output_shape = {(*out_shape)[0], out_shape->size() > 1 ? (*out_shape)[1] : 1, 1, 1};
    conv_shape.group = 1;
    conv_shape.kernel_size = {1, 1};
    conv_shape.strides = {1, 1};
    conv_shape.dilations = {1, 1};
    conv_shape.pads = {0, 0, 0, 0};
    bool need_add_transpose = VEXOCompiler::get().if_insert_tp_for_conv(conv_shape);
    // The lite NPU runs a large transposed batch slower than the plain one.
    if (need_add_transpose && ir.npu_target == "lite" && m * k > 262144) need_add_transpose = false;
    if (!no_dynamic_shapes(ir)) need_add_transpose = false;
    if (ir.expand_batch_size > 1 && m > 1) need_add_transpose = true;
    if (need_add_transpose) reshape1_shape = {1, m, k, 1};
    if (k > 8192) {
      // The NPU takes at most 8192 input channels: the rest goes into a kernel window.
      std::vector<int64_t> cut = {m, 1, 1, 1};
      int64_t remains = k;
      for (int64_t w = 16; w < 32; ++w)
        if (remains % w == 0) {
          remains /= w, cut[3] = w;
          break;
        }
      for (int64_t h = cut[3]; h >= 1; --h)
        if (remains % h == 0) {
          remains /= h, cut[2] = h;
          break;
        }
      cut[1] = remains;
      reshape1_shape = cut;
      need_add_transpose = false;
      channel_cut_down = true;
    }
    if (alpha != 1.0) return {};
    if (trans_a != 0) return {};
    const std::optional<IntShape> w_shape = known_ishape(ir, b_in);
    if (!w_shape || w_shape->size() != 2) return {};
    const int64_t k_h = channel_cut_down ? reshape1_shape[2] : 1, k_w = channel_cut_down ? reshape1_shape[3] : 1;
    const int64_t n = trans_b == 0 ? (*w_shape)[1] : (*w_shape)[0];
    if (c_to_bias && !scaled_c(ir, *gemm, beta, n, quant_tab, false)) return {};

    std::optional<std::string> bias;
    if (c_to_bias) bias = scaled_c(ir, *gemm, beta, n, quant_tab, true);
    const Tensor weight = laid_out(*ir.get_const(b_in), trans_b == 0 ? kTurn2 : kKeep, {n, k / (k_h * k_w), k_h, k_w});
    const std::string w_name = own_layout_const(ir, *gemm, 1, "_weight", quant_tab);
    ir.set_const(w_name, weight);
    std::string cur =
        g.op("Reshape", {a_name, shape_const(ir, name + "_reshape1", reshape1_shape)},
             OpOutputs::of(oper_name_join(ir, name, "_reshape1_output")), std::nullopt, rs1_name)
            .name;
    if (need_add_transpose)
      cur = g.op("Transpose", {cur}, OpOutputs::of(oper_name_join(ir, name, "_transpose1_output")), std::nullopt,
                 tp1_name, {{"perm", ints({0, 2, 3, 1})}})
                .name;
    std::vector<OpInput> conv_in = {cur, w_name};
    if (bias) conv_in.emplace_back(*bias);
    cur = g.op("Conv", conv_in, OpOutputs::of(oper_name_join(ir, gemm->output(0), "_conv")), std::nullopt, name,
               {{"kernel_shape", ints({k_h, k_w})}, {"dilations", ints({1, 1})}, {"strides", ints({1, 1})},
                {"pads", ints({0, 0, 0, 0})}})
              .name;
    if (need_add_transpose)
      cur = g.op("Transpose", {cur}, OpOutputs::of(oper_name_join(ir, name, "_transpose2_output")), std::nullopt,
                 tp2_name, {{"perm", ints({0, 3, 1, 2})}})
                .name;
    last = cur;
  } else {
    const std::optional<IntShape> b_shape = known_ishape(ir, b_in);
    if (!b_shape || b_shape->size() != 2) return {};
    const int64_t k = (*b_shape)[0];
    if (k > 8192) return {};
    if (alpha != 1.0) return {};
    if (trans_b != 0) return {};
    const std::optional<IntShape> a_shape = known_ishape(ir, a_name);
    if (!a_shape || a_shape->size() != 2) return {};
    const int64_t m = trans_a == 1 ? (*a_shape)[1] : (*a_shape)[0];
    // The Conv's channels are Y's rows: only a single bias value spreads over them; a
    // bias per column of Y goes through the Add.
    if (c_to_bias && !(c_shape->empty() || (m == 1 && FoldValues::of(*ir.get_const(gemm->input(2))).size() == 1)))
      c_to_bias = false;

    std::optional<std::string> bias;
    if (c_to_bias) bias = scaled_c(ir, *gemm, beta, m, quant_tab, true);
    const Tensor weight = laid_out(*ir.get_const(a_name), trans_a == 1 ? kTurn2 : kKeep, {m, k, 1, 1});
    const std::string w_name = own_layout_const(ir, *gemm, 0, "_weight", quant_tab);
    ir.set_const(w_name, weight);
    const std::string fmap =
        g.op("Reshape", {b_in, shape_const(ir, name + "_reshape1", {1, k, (*b_shape)[1], 1})},
             OpOutputs::of(oper_name_join(ir, name, "_reshape1_output")), std::nullopt, rs1_name)
            .name;
    std::vector<OpInput> conv_in = {fmap, w_name};
    if (bias) conv_in.emplace_back(*bias);
    last = g.op("Conv", conv_in, OpOutputs::of(oper_name_join(ir, gemm->output(0), "_conv")), std::nullopt, name,
                {{"kernel_shape", ints({1, 1})}, {"dilations", ints({1, 1})}, {"strides", ints({1, 1})},
                 {"pads", ints({0, 0, 0, 0})}})
               .name;
  }
  const bool with_add = has_c && !c_to_bias;
  const std::vector<std::optional<std::string>> y_names(gemm->output().begin(), gemm->output().end());
  last = g.op("Reshape", {last, shape_const(ir, name + "_reshape2", *out_shape)},
              with_add ? OpOutputs::of(oper_name_join(ir, name, "_reshape2_output")) : OpOutputs::of(y_names),
              std::nullopt, rs2_name)
             .name;
  if (with_add) {
    std::string c = gemm->input(2);
    if (ir.consts.count(c) && beta != 1.0) c = *scaled_c(ir, *gemm, beta, std::nullopt, quant_tab, true);
    g.op("Add", {last, c}, OpOutputs::of(y_names), std::nullopt, add_name);
  }
  for (const auto& node : g.nodes)
    ir.op_convert_history[node->name()] = {{"from", gemm->name()}, {"from_op", gemm->op_type()}};
  RuleResult res;
  res.nodes_rm = {gemm};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  F[1, c_in, H, W] -> Reshape -> [1, 1, c_in, H·W] -+
//          A[1, 1, c_out, c_in] ------------------------------+-> MatMul -> Reshape -> Z
// After:   F -> Conv(1x1, weight A as [c_out, c_in, 1, 1]) -> Reshape -> Z
// Both products hold the same elements in the same order, so the trailing Reshape reads the
// Conv's output as it read the MatMul's.
RuleResult _p_fuse_reshape_matmul_reshape_to_dynamic_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  (void)quant_tab;
  NodeProto* matmul = nodes[0];
  if (matmul->input_size() != 2) return {};
  const std::string in_1 = matmul->input(0), in_2 = matmul->input(1);
  const std::optional<IntShape> in_1_shape = known_ishape(ir, in_1), in_2_shape = known_ishape(ir, in_2);
  if (!in_1_shape || !in_2_shape) return {};
  if (in_1_shape->size() != in_2_shape->size() || in_1_shape->size() != 4) return {};
  if (ir.consts.count(in_1) || ir.consts.count(in_2)) return {};
  if ((*in_1_shape)[0] != 1 || (*in_1_shape)[1] != 1 || (*in_2_shape)[0] != 1 || (*in_2_shape)[1] != 1) return {};
  // Conv computes floating-point data only, and onnxruntime has no float64 Conv.
  const std::optional<DType> dtype = ir.get_dtype(in_1);
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16) return {};
  const int64_t c_out = (*in_1_shape)[2], c_in = (*in_2_shape)[2];
  const std::vector<NodeProto*> in_2_prev = ir.pre_nodes(in_2);
  if (in_2_prev.size() != 1 || in_2_prev[0]->op_type() != "Reshape") return {};
  const std::optional<IntShape> before = known_ishape(ir, in_2_prev[0]->input(0));
  if (!before) return {};
  if (before->size() != 4 || (*before)[0] != 1 || (*before)[1] != c_in) return {};
  const std::vector<NodeProto*> next_op = ir.next_nodes(*matmul);
  if (next_op.size() != 1 || next_op[0]->op_type() != "Reshape") return {};
  // The trailing Reshape reads the Conv's output of another shape: a 0 in its target would
  // copy another extent, a computed target another shape.
  if (reshape_reads_input_dims(ir, *next_op[0])) return {};
  // The Conv writes the product in the feature map's layout: as a model output it would
  // come out of another shape.
  if (is_model_output(ir, matmul->output(0))) return {};
  if (!known_ishape(ir, next_op[0]->output(0))) return {};
  const std::vector<NodeProto*> in_1_prev = ir.pre_nodes(in_1);
  // The new weight's names come from the producer of A; a graph input has none.
  const IntShape weight_require_shape = {c_out, c_in, 1, 1};
  const bool existing_weight = in_1_prev.size() == 1 && in_1_prev[0]->op_type() == "Reshape" &&
                               known_ishape(ir, in_1_prev[0]->input(0)) == weight_require_shape;
  if (!existing_weight && in_1_prev.size() != 1) return {};
  if (matmul->name().empty()) return {};

  RuleResult res;
  auto removable = [&](NodeProto* reshape) {
    return ir.next_nodes(*reshape).size() == 1 && !is_model_output(ir, reshape->output(0));
  };
  // One tensor as both operands: a weight made from it still reads the feature's Reshape,
  // and a weight taken from before that Reshape is one removal with it.
  const bool one_operand = in_1 == in_2;
  if (removable(in_2_prev[0]) && (existing_weight || !one_operand)) res.nodes_rm.push_back(in_2_prev[0]);
  if (existing_weight && removable(in_1_prev[0]) && !one_operand) res.nodes_rm.push_back(in_1_prev[0]);
  const std::string conv_feature = in_2_prev[0]->input(0);
  const std::string weight_source = existing_weight ? in_1_prev[0]->input(0) : in_1;
  // A Reshape that goes takes the read of its target with it: one fed at run time would lose
  // its reader.
  std::vector<NodeProto*> gone = res.nodes_rm;
  gone.push_back(matmul);
  if (leaves_graph_input_unread(ir, gone, {conv_feature, weight_source})) return {};
  IntShape conv_out_shape = *before;
  conv_out_shape[1] = c_out;
  Graph g(ir);
  std::string conv_weight;
  if (existing_weight) {
    conv_weight = weight_source;
  } else {
    const NodeProto* producer = in_1_prev[0];
    const std::string base = producer->output_size() == 1 ? in_1 : producer->output(0);
    // The first character, not the first byte: a name made of a byte of a multi-byte
    // character is no UTF-8, which the model's text fields must be.
    const std::string c = leading_chars(matmul->name(), 1);
    conv_weight = oper_name_join(ir, base, "_reshape_for_" + c);
    const std::string shape_name = new_const_name(ir, base, "_weight_shape_for_" + c);
    ir.set_const(shape_name, int64_list(weight_require_shape));
    g.op("Reshape", {in_1, shape_name}, OpOutputs::of(conv_weight), std::nullopt, producer->name() + "_weight_reshape");
  }
  g.op("Conv", {conv_feature, conv_weight},
       OpOutputs::of(std::vector<std::optional<std::string>>(matmul->output().begin(), matmul->output().end())),
       std::nullopt, matmul->name() + "_dynamic_conv",
       {{"kernel_shape", ints({1, 1})}, {"strides", ints({1, 1})}, {"pads", ints({0, 0, 0, 0})},
        {"dilations", ints({1, 1})}, {"group", AttrValue(int64_t{1})}});
  ir.set_shape(matmul->output(0), Shape(conv_out_shape.begin(), conv_out_shape.end()));
  res.nodes_rm.push_back(matmul);
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_matmul
