// Gemm and MatMul rewritten into the other forms the NPU runs: a Gemm on a flattened 4-D
// tensor as a convolution over the whole plane, and a MatMul with a constant weight as a
// Gemm. No table registers them; rule sets may list them directly.
#include <numeric>
#include <set>

#include "api/node_kit/node_kit.h"
#include "api/rules/matmul/matmul_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

int64_t product(const IntShape& s, size_t from, size_t to) {
  return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to),
                         int64_t{1}, std::multiplies<>());
}

Tensor int64_list(const std::vector<int64_t>& v) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v);
}

}  // namespace

// Before:  X[N, C, H, W] -> Reshape|Flatten -> Gemm(·, B[, bias]) -> Y
// After:   X -> Conv(kernel H×W, weight from B[, bias]) -> Reshape(Y's shape) -> Y
// Row-wise (N 1, rows C·H of W values): one output channel per (row, output column).
// Batch-wise (N×(C·H·W)): B itself as the kernel. Kernel sides stop at 31, the NPU's limit.
RuleResult _p_replace_gemm_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* reshape = nodes[0];
  NodeProto* gemm = nodes[1];
  const std::string name = gemm->name() + "_2conv";
  std::optional<std::string> b_name;
  if (gemm->input_size() > 2) {
    b_name = gemm->input(2);
    if (!ir.consts.count(*b_name)) return {};
  }
  const std::string inp = reshape->input(0);
  // Conv computes floating-point data only, and onnxruntime has no float64 Conv.
  const std::optional<DType> dtype = ir.get_dtype(inp);
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, inp);
  const std::optional<IntShape> out_shape = known_ishape(ir, gemm->output(0));
  if (!in_shape || !out_shape) return {};
  if (in_shape->size() != 4 || out_shape->size() != 2) return {};
  const int64_t c = (*in_shape)[1], h = (*in_shape)[2], w = (*in_shape)[3];
  if (h == 1 || w == 1) return {};
  if (h > 31 || w > 31) return {};
  // Only a constant B becomes the kernel (a constant A with a computed B is a valid model
  // this form has no kernel for).
  if (!ir.consts.count(gemm->input(1))) return {};
  const double alpha = ir.get_attr(*gemm, "alpha").as_float();
  const double beta = ir.get_attr(*gemm, "beta").as_float();
  const int64_t trans_a = ir.get_attr(*gemm, "transA").as_int();
  const int64_t trans_b = ir.get_attr(*gemm, "transB").as_int();
  if (alpha != 1.0) return {};
  if (b_name && beta != 0.0 && beta != 1.0) return {};
  if (trans_a != 0) return {};
  const std::optional<IntShape> inter_shape = known_ishape(ir, reshape->output(0));
  if (!inter_shape || inter_shape->size() != 2) return {};
  if (reshape->op_type() == "Flatten") {
    // The matrix the Flatten makes is the one the recorded shape says, else the shape is not
    // the node's.
    if (flatten_ishape(*in_shape, attr_int(ir, *reshape, "axis", 1)) != inter_shape) return {};
  }
  const bool row_wise = (*in_shape)[0] == 1 && w == (*inter_shape)[1];
  if (!row_wise && (*in_shape)[0] != (*inter_shape)[0]) return {};
  const int64_t r = (*out_shape)[0], n_out = (*out_shape)[1];
  const int64_t k = row_wise ? w : c * h * w;
  if (row_wise && r != c * h) return {};
  if ((*inter_shape)[1] != k) return {};
  FoldValues weight = FoldValues::of(*ir.get_const(gemm->input(1)));
  if (trans_b == 0) weight = fold_transpose(weight, {1, 0});
  if (weight.shape != Tensor::Shape{n_out, k}) return {};
  const int64_t channels = row_wise ? r * n_out : n_out;
  // A bias that beta 0 cancels is left out; one that spreads over neither the channels nor
  // the row-wise columns stays with the Gemm.
  const bool with_bias = b_name && !b_name->empty() && beta != 0.0;
  std::optional<FoldValues> bias;
  if (with_bias) {
    bias = FoldValues::of(*ir.get_const(*b_name));
    // A C that varies along the rows ([M, 1], or [M, N] batch-wise) has no place among the
    // output channels; row-wise, a whole [M, N] lies on them row by row.
    if (bias->shape.size() > 2) return {};
    if (bias->shape.size() == 2 && bias->shape[0] != 1 && !(row_wise && bias->shape == Tensor::Shape{r, n_out}))
      return {};
    bias->shape = {static_cast<int64_t>(bias->size())};
    if (static_cast<int64_t>(bias->size()) != channels && !(row_wise && static_cast<int64_t>(bias->size()) == n_out))
      return {};
  }

  FoldValues conv_w = FoldValues::filled({channels, c, h, w}, weight.dtype, 0.0);
  if (row_wise) {
    // Channel r·N_out + col reads row r of A (channel r / H, height r % H) with B's column col.
    for (int64_t row = 0; row < r; ++row)
      for (int64_t col = 0; col < n_out; ++col)
        for (int64_t x = 0; x < w; ++x)
          conv_w.v[static_cast<size_t>(((row * n_out + col) * c * h + row) * w + x)] =
              weight.v[static_cast<size_t>(col * w + x)];
  } else {
    conv_w.v = weight.v;
  }
  std::vector<OpInput> conv_in = {inp};
  const std::string w_name = rewrite_const_input(ir, *gemm, 1, "_weight", quant_tab);
  ir.set_const(w_name, conv_w.tensor());
  // The row-wise kernel holds zeros beside B's values, over R times its channels: B's range
  // no longer stands for it, and is made again from the kernel.
  if (row_wise) clean_min_max(quant_tab, w_name);
  conv_in.emplace_back(w_name);
  if (with_bias) {
    const bool widened = static_cast<int64_t>(bias->size()) != channels;
    if (widened) {
      FoldValues wide = FoldValues::filled({channels}, weight.dtype, 0.0);
      for (int64_t row = 0; row < r; ++row)
        for (int64_t col = 0; col < n_out; ++col)
          wide.v[static_cast<size_t>(row * n_out + col)] = fold_round(wide.dtype, bias->v[static_cast<size_t>(col)]);
      bias = wide;
    }
    const std::string b_new = rewrite_const_input(ir, *gemm, 2, "_bias", quant_tab);
    ir.set_const(b_new, bias->tensor());
    // Repeated once per row, the bias has R times the channels its record describes.
    if (widened) clean_min_max(quant_tab, b_new);
    conv_in.emplace_back(b_new);
  }
  Graph g(ir);
  const std::string conv_out = oper_name_join(ir, name, "_output");
  g.op("Conv", conv_in, OpOutputs::of(conv_out), std::nullopt, name,
       {{"kernel_shape", AttrValue(std::vector<int64_t>{h, w})},
        {"dilations", AttrValue(std::vector<int64_t>{1, 1})},
        {"strides", AttrValue(std::vector<int64_t>{1, 1})},
        {"pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0})}});
  const std::string reshape_name = name + "_reshape";
  const std::string reshape_shape = new_const_name(ir, reshape_name, "_shape");
  ir.set_const(reshape_shape, int64_list(*out_shape));
  g.op("Reshape", {conv_out, reshape_shape}, OpOutputs::of(gemm->output(0)), std::nullopt, reshape_name);
  RuleResult res;
  res.nodes_rm = {reshape, gemm};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> MatMul(·, B) [-> Add(C)] -> Y                     both 2-D
// After:   X -> Gemm(·, B[, C]) -> Y
// Before:  X[..., K] -> MatMul(·, B[1.., K, N]) [-> Add(C)] -> Y  higher rank
// After:   X -> Reshape([rows, K]) -> Gemm(·, B[K, N][, C]) -> Reshape(Y's shape) -> Y
// A bias whose values vary along the rows of a higher-rank output cannot stand as C of the
// flattened Gemm, so only one along the last axis (or a single value) folds there.
RuleResult _p_convert_matmul_to_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* matmul = nodes[0];
  NodeProto* add_node = nodes.size() > 1 && nodes[1]->op_type() == "Add" ? nodes[1] : nullptr;
  const std::string gemm_name = matmul->name() + "_2gemm";
  if (matmul->input_size() < 2) return {};
  const std::string matmul_a = matmul->input(0), matmul_b = matmul->input(1);
  const std::optional<IntShape> a_shape = known_ishape(ir, matmul_a);
  const std::optional<IntShape> b_shape = known_ishape(ir, matmul_b);
  if (!a_shape || !b_shape) return {};
  // onnxruntime computes Gemm in floating point only; an integer MatMul stays as it is.
  const std::optional<DType> dtype = ir.get_dtype(matmul_a);
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16 && dtype != DType::DOUBLE) return {};
  std::optional<std::string> add_const_name;
  if (add_node) {
    if (add_node->input_size() != 2) return {};
    if (ir.consts.count(add_node->input(0))) add_const_name = add_node->input(0);
    else if (ir.consts.count(add_node->input(1))) add_const_name = add_node->input(1);
    else return {};
  }
  if (a_shape->size() < 2 || b_shape->size() < 2) return {};
  // Gemm's C is optional from opset 11 on only.
  if (!add_const_name && ir.opset < 11) return {};
  const auto& outputs = add_node ? add_node->output() : matmul->output();
  std::vector<std::optional<std::string>> out_names(outputs.begin(), outputs.end());
  const OpAttrs gemm_attrs = {{"alpha", AttrValue(1.0)}, {"beta", AttrValue(1.0)},
                              {"transA", AttrValue(int64_t{0})}, {"transB", AttrValue(int64_t{0})}};
  Graph g(ir);

  if (a_shape->size() == 2 && b_shape->size() == 2) {
    if (!ir.consts.count(matmul_a) && !ir.consts.count(matmul_b)) return {};
    if (add_const_name) {
      const std::optional<IntShape> c_shape = known_ishape(ir, *add_const_name);
      const std::optional<IntShape> o_shape = known_ishape(ir, matmul->output(0));
      if (!o_shape || o_shape->size() != 2) return {};
      if (!c_shape || c_shape->size() != 2) return {};
      const std::vector<IntShape> fits = {{1, (*o_shape)[1]}, {(*o_shape)[0], 1}, *o_shape, {1, 1}};
      if (std::find(fits.begin(), fits.end(), *c_shape) == fits.end()) return {};
    }
    std::vector<OpInput> ins = {matmul_a, matmul_b};
    if (add_const_name) ins.emplace_back(*add_const_name);
    g.op("Gemm", ins, OpOutputs::of(out_names), std::nullopt, gemm_name, gemm_attrs);
    clean_min_max(quant_tab, add_const_name);
  } else {
    if (ir.consts.count(matmul_a)) return {};
    if (!ir.consts.count(matmul_b)) return {};
    auto leading_ones = [](const IntShape& s) {
      return s.size() <= 2 || std::set<int64_t>(s.begin(), s.end() - 2) == std::set<int64_t>{1};
    };
    if (!leading_ones(*b_shape)) return {};
    std::optional<IntShape> c_shape;
    if (add_const_name) {
      c_shape = known_ishape(ir, *add_const_name);
      if (!c_shape || !leading_ones(*c_shape)) return {};
      if (c_shape->size() > 2) c_shape = IntShape(c_shape->end() - 2, c_shape->end());
      if (c_shape->size() == 2 && (*c_shape)[0] != 1) return {};
    }
    const std::optional<IntShape> out_shape = known_ishape(ir, matmul->output(0));
    if (!out_shape) return {};
    // A bias of more axes than the product widens the sum's shape, which the Gemm's
    // Reshape back to the product's shape would lose.
    if (add_node && known_ishape(ir, add_node->output(0)) != out_shape) return {};

    const IntShape gemm_a_shape = {product(*a_shape, 0, a_shape->size() - 1), a_shape->back()};
    const IntShape gemm_b_shape(b_shape->end() - 2, b_shape->end());
    // Dropping B's leading 1s gives another reader of B another broadcast, so a shared B
    // is copied first; the bias likewise.
    auto own_reshaped = [&](NodeProto& node, size_t idx, const IntShape& shape, const char* suffix) {
      // Read before the input is renamed: a fresh copy's name holds no values yet.
      const Tensor value =
          ir.get_const(node.input(static_cast<int>(idx)))->reshape(Tensor::Shape(shape.begin(), shape.end()));
      const std::string own = rewrite_const_input(ir, node, idx, suffix, quant_tab);
      ir.set_const(own, value);
      return own;
    };
    if (add_const_name && c_shape->size() != known_ishape(ir, *add_const_name)->size()) {
      const int c_idx = add_node->input(0) == *add_const_name ? 0 : 1;
      add_const_name = own_reshaped(*add_node, static_cast<size_t>(c_idx), *c_shape, "_bias");
    }
    const std::string gemm_b = gemm_b_shape == *b_shape ? matmul_b : own_reshaped(*matmul, 1, gemm_b_shape, "_weight");
    const std::string reshape1_name = gemm_name + "_reshape1";
    const std::string reshape1_shape = new_const_name(ir, reshape1_name, "_shape");
    const std::string reshape1_out = oper_name_join(ir, reshape1_name, "_output");
    ir.set_const(reshape1_shape, int64_list(gemm_a_shape));
    g.op("Reshape", {matmul_a, reshape1_shape}, OpOutputs::of(reshape1_out), std::nullopt, reshape1_name);
    std::vector<OpInput> ins = {reshape1_out, gemm_b};
    if (add_const_name) ins.emplace_back(*add_const_name);
    const std::string gemm_out = oper_name_join(ir, matmul->output(0), "_gemm");
    g.op("Gemm", ins, OpOutputs::of(gemm_out), std::nullopt, gemm_name, gemm_attrs);
    clean_min_max(quant_tab, add_const_name);
    const std::string reshape2_name = gemm_name + "_reshape2";
    const std::string reshape2_shape = new_const_name(ir, reshape2_name, "_shape");
    ir.set_const(reshape2_shape, int64_list(*out_shape));
    g.op("Reshape", {gemm_out, reshape2_shape}, OpOutputs::of(out_names), std::nullopt, reshape2_name);
  }
  RuleResult res;
  res.nodes_rm = {matmul};
  if (add_node) res.nodes_rm.push_back(add_node);
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_matmul
