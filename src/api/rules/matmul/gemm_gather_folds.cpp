// A Gather that reorders a Gemm's output columns after a Reshape, done once on the weight:
// picking the columns idx of A·W + C gives A·W[:, idx] + C[idx].
#include <algorithm>
#include <functional>
#include <numeric>

#include "api/rules/matmul/matmul_rules.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

int64_t prod(const IntShape& s, size_t from, size_t to) {
  return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to),
                         int64_t{1}, std::multiplies<>());
}

IntShape pad_front(const IntShape& s, size_t n) {
  IntShape out(n - s.size(), 1);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The Gemm with the Gather folded into its weight and bias; null when it cannot take it.
std::unique_ptr<NodeProto> _try_fuse_gemm_gather_to_gemm(IRGraph& ir, const NodeProto& gemm, const NodeProto& gather) {
  const std::optional<IntShape> gather_out_shape = known_ishape(ir, gather.output(0));
  if (!gather_out_shape) return nullptr;
  int64_t axis = ir.get_attr(gather, "axis").as_int();
  if (axis < 0) axis += static_cast<int64_t>(gather_out_shape->size());
  const int64_t gather_dim = (*gather_out_shape)[static_cast<size_t>(axis)];
  std::optional<std::string> b_name;
  if (gemm.input_size() > 2 && !gemm.input(2).empty()) {
    const std::optional<IntShape> b_shape = known_ishape(ir, gemm.input(2));
    if (ir.consts.count(gemm.input(2))) {
      // Gathered along its one axis: only a bias of one value per column.
      if (!b_shape || *b_shape != IntShape{gather_dim}) return nullptr;
      b_name = gemm.input(2);
    } else {
      // A computed C stays as it is: exact only when it does not vary along the columns.
      if (!b_shape || (!b_shape->empty() && b_shape->back() != 1)) return nullptr;
    }
  }
  if (ir.consts.count(gemm.input(0))) return nullptr;
  if (!ir.consts.count(gemm.input(1))) return nullptr;
  const std::string w_name = gemm.input(1);
  const double alpha = ir.get_attr(gemm, "alpha").as_float();
  const double beta = ir.get_attr(gemm, "beta").as_float();
  const int64_t trans_a = ir.get_attr(gemm, "transA").as_int();
  const int64_t trans_b = ir.get_attr(gemm, "transB").as_int();
  if (alpha != 1.0 || (b_name && beta != 0.0 && beta != 1.0) || trans_a != 0) return nullptr;
  const std::optional<IntShape> w_shape = known_ishape(ir, w_name);
  if (!w_shape || w_shape->size() != 2) return nullptr;
  if ((*w_shape)[trans_b == 0 ? 1 : 0] != gather_dim) return nullptr;
  // Indices another node computes cannot be taken here.
  const std::optional<Tensor> gather_indice = ir.get_const(gather.input(1));
  if (!gather_indice || gather_indice->ndim() != 1) return nullptr;
  const std::vector<int64_t> idx = const_ints(*gather_indice);
  const std::optional<Tensor> new_W = take_along(*ir.get_const(w_name), idx, trans_b == 0 ? 1 : 0);
  if (!new_W) return nullptr;
  std::optional<Tensor> new_bias;
  if (b_name) {
    new_bias = take_along(*ir.get_const(*b_name), idx, 0);
    if (!new_bias) return nullptr;
  }

  // Fresh names: another Gemm sharing the weight may be folded with other indices.
  const std::string new_w_name = new_const_name(ir, w_name, "_after_gather");
  ir.set_const(new_w_name, *new_W);
  auto new_gemm = std::make_unique<NodeProto>(gemm);
  new_gemm->set_input(1, new_w_name);
  if (b_name) {
    const std::string new_b_name = new_const_name(ir, *b_name, "_after_gather");
    ir.set_const(new_b_name, *new_bias);
    new_gemm->set_input(2, new_b_name);
  }
  return new_gemm;
}

}  // namespace

bool _is_split_or_merge_before_axis(const IntShape& rs_in_shape, const IntShape& rs_out_shape,
                                    const IntShape& gather_out_shape, int64_t axis) {
  if (rs_out_shape != gather_out_shape) return false;
  // A negative axis counts from the end of the Gather's output.
  if (axis < 0) axis += static_cast<int64_t>(gather_out_shape.size());
  if (axis < 0 || axis >= static_cast<int64_t>(gather_out_shape.size())) return false;
  const size_t a = static_cast<size_t>(axis);
  if (std::find(rs_in_shape.begin(), rs_in_shape.end(), gather_out_shape[a]) == rs_in_shape.end()) return false;
  const size_t n = std::max(rs_in_shape.size(), gather_out_shape.size());
  const IntShape tmp_in_shape = pad_front(rs_in_shape, n);
  const IntShape tmp_out_shape = pad_front(gather_out_shape, n);
  if (tmp_in_shape[a] != tmp_out_shape[a]) return false;
  if (!std::equal(tmp_in_shape.begin() + static_cast<std::ptrdiff_t>(a) + 1, tmp_in_shape.end(),
                  tmp_out_shape.begin() + static_cast<std::ptrdiff_t>(a) + 1))
    return false;
  return prod(tmp_in_shape, 0, a) == prod(tmp_out_shape, 0, a);
}

// Before:  X -> Gemm(W, C) -> Reshape -> Gather(idx, along the columns) -> Y
// After:   X -> Gemm(W[:, idx], C[idx]) -> Reshape -> Y
RuleResult _p_replace_gemm_reshape_gather_to_gemm_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  (void)quant_tab;
  NodeProto* gemm_nod = nodes[0];
  NodeProto* reshape_nod = nodes[1];
  NodeProto* gather_nod = nodes[2];
  const std::optional<IntShape> inp_shape = known_ishape(ir, gemm_nod->output(0));
  const std::optional<IntShape> mid_shape = known_ishape(ir, reshape_nod->output(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, gather_nod->output(0));
  if (!inp_shape || !mid_shape || !out_shape) return {};
  const int64_t axis = ir.get_attr(*gather_nod, "axis").as_int();
  if (!_is_split_or_merge_before_axis(*inp_shape, *mid_shape, *out_shape, axis)) return {};
  // Only the last axis lines up with the Gemm's columns; with M equal to N another axis
  // passes the shape test while it reorders rows.
  const int64_t rank = static_cast<int64_t>(out_shape->size());
  if ((axis < 0 ? axis + rank : axis) != rank - 1 || inp_shape->back() != out_shape->back()) return {};
  std::unique_ptr<NodeProto> new_gemm = _try_fuse_gemm_gather_to_gemm(ir, *gemm_nod, *gather_nod);
  if (!new_gemm) return {};

  auto new_reshape = std::make_unique<NodeProto>(*reshape_nod);
  new_gemm->set_output(0, new_reshape->input(0));
  new_reshape->set_output(0, gather_nod->output(0));
  RuleResult res;
  res.nodes_rm = {gemm_nod, gather_nod, reshape_nod};
  res.nodes_add.push_back(std::move(new_gemm));
  res.nodes_add.push_back(std::move(new_reshape));
  return res;
}

}  // namespace vexo::rules_matmul
