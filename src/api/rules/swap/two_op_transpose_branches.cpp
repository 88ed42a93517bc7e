// Branches of the generic two-operator swap that move a Transpose below a Mul or Add with
// a constant, an LpNormalization or Gather, or a Slice, carrying the operand, axis or
// Slice axes into the layout of the Transpose's input.
#include <algorithm>
#include <numeric>

#include "api/rules/swap/two_op_swap.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

Dims inverse_perm(const Dims& perm) {
  Dims inv(perm.size(), 0);
  for (size_t i = 0; i < perm.size(); ++i) inv[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
  return inv;
}

}  // namespace

// Before:  inp -> Transpose(perm) -> mid -> Mul(c) -> outp      (Add alike)
// After:   inp -> Mul(c') -> Transpose(perm) -> outp             (c' = c widened, transposed by perm⁻¹)
bool _two_op_transpose_const(TwoOpSwap& s) {
  if (s.second.input_size() < 2) return false;
  const size_t const_idx = s.ir.consts.count(s.second.input(0)) ? 0 : 1;
  const std::string& const_name = s.second.input(static_cast<int>(const_idx));
  if (!s.ir.consts.count(const_name)) return false;
  const std::optional<Tensor> c = s.ir.get_const(const_name);
  if (!c) return false;
  const Dims perm = attr_ints(s.ir, s.first, "perm");
  // Without a perm the axes are reversed: only a scalar, which needs no moving, passes that.
  if (perm.empty() ? c->ndim() != 0 : !is_perm_of(perm, s.inp_shape.size())) return false;
  // The transposition by perm⁻¹ fits no constant of a higher rank.
  if (c->shape().size() > perm.size()) return false;
  Dims new_const_shape(perm.size() - c->shape().size(), 1);
  new_const_shape.insert(new_const_shape.end(), c->shape().begin(), c->shape().end());
  two_op_write_const(s, *s.new_node_0, const_idx, transpose_const(c->reshape(new_const_shape), inverse_perm(perm)));
  return true;
}

// Before:  inp -> Transpose(perm) -> mid -> Gather(axis) -> outp     (LpNormalization alike)
// After:   inp -> Gather(perm[axis]) -> Transpose(perm) -> outp
bool _two_op_transpose_axis(TwoOpSwap& s) {
  const int64_t axis = attr_int(s.ir, *s.new_node_0, "axis", 0);
  const Dims perm = attr_ints(s.ir, *s.new_node_1, "perm");
  // Only a second node that keeps the rank (a Gather with one-dimensional indices).
  if (s.mid_shape.size() != s.out_shape.size()) return false;
  // The perm's entry names the new axis: it must name an axis of the input.
  if (!is_perm_of(perm, s.inp_shape.size()) || axis == 0) return false;
  const int64_t a = axis < 0 ? axis + static_cast<int64_t>(perm.size()) : axis;
  if (a < 0 || a >= static_cast<int64_t>(perm.size())) return false;
  s.ir.set_attr(*s.new_node_0, "axis", AttrValue(perm[static_cast<size_t>(a)]));
  return true;
}

// Before:  inp -> Transpose(perm) -> mid -> Slice(starts, ends, axes, steps) -> outp
// After:   inp -> Slice(..., perm[axes], ...) -> Transpose(perm) -> outp
// The mapped axes are stored ascending, starts, ends and steps taken along in that order.
bool _two_op_transpose_slice(TwoOpSwap& s) {
  const Dims tp_perm = attr_ints(s.ir, s.first, "perm");
  if (!is_perm_of(tp_perm, s.inp_shape.size())) return false;
  // Without an axes input there is no constant to give the mapped axes.
  const std::optional<Tensor> axes = two_op_input_const(s, s.second, 3);
  if (!axes) return false;
  const int64_t rank = static_cast<int64_t>(tp_perm.size());
  Dims new_axes;
  for (int64_t a : const_ints(*axes)) {
    if (a < 0) a += rank;
    if (a < 0 || a >= rank) return false;
    new_axes.push_back(tp_perm[static_cast<size_t>(a)]);
  }
  // A Slice of no axes maps to itself; its empty constant takes no write.
  if (new_axes.empty()) return true;
  if (std::is_sorted(new_axes.begin(), new_axes.end())) {
    two_op_write_const(s, *s.new_node_0, 3, ints_as(new_axes, axes->dtype()));
    return true;
  }
  std::vector<size_t> sort_idx(new_axes.size());
  std::iota(sort_idx.begin(), sort_idx.end(), size_t{0});
  std::stable_sort(sort_idx.begin(), sort_idx.end(), [&](size_t x, size_t y) { return new_axes[x] < new_axes[y]; });
  // Every parameter is read before the first is rewritten; a computed one cannot be reordered.
  std::vector<std::pair<size_t, Tensor>> params;
  for (size_t idx : {size_t{1}, size_t{2}, size_t{4}}) {
    const bool absent = static_cast<int>(idx) >= s.second.input_size() || s.second.input(static_cast<int>(idx)).empty();
    if (absent && idx == 4) continue;  // steps of all 1 read alike in any order
    const std::optional<Tensor> c = two_op_input_const(s, s.second, idx);
    if (!c || c->shape().size() != 1 || c->numel() != static_cast<int64_t>(new_axes.size())) return false;
    params.emplace_back(idx, *c);
  }
  Dims sorted_axes;
  for (size_t k : sort_idx) sorted_axes.push_back(new_axes[k]);
  for (auto& [idx, c] : params) {
    const Dims values = const_ints(c);
    Dims reordered;
    for (size_t k : sort_idx) reordered.push_back(values[k]);
    two_op_write_const(s, *s.new_node_0, idx, ints_as(reordered, c.dtype()));
  }
  two_op_write_const(s, *s.new_node_0, 3, ints_as(sorted_axes, axes->dtype()));
  return true;
}

}  // namespace vexo::rules_swap
