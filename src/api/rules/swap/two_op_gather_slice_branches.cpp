// Branches of the generic two-operator swap for a Gather or Slice followed by a Reshape
// or Transpose, which moves above it.
#include <algorithm>

#include "api/rules/swap/two_op_swap.h"
#include "api/vexo_utils/perm.h"
#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

// A Slice's axes as constants, made non-negative by the rank, and their element type;
// nullopt when the axes input is absent (no constant to rewrite) or computed, or an axis
// lies outside the rank.
std::optional<Dims> slice_axes(const TwoOpSwap& s, const NodeProto& slice, size_t rank, DType& dtype) {
  const std::optional<Tensor> axes = two_op_input_const(s, slice, 3);
  if (!axes) return std::nullopt;
  dtype = axes->dtype();
  Dims out;
  for (int64_t a : const_ints(*axes)) {
    if (a < 0) a += static_cast<int64_t>(rank);
    if (a < 0 || a >= static_cast<int64_t>(rank)) return std::nullopt;
    out.push_back(a);
  }
  return out;
}

}  // namespace

// Before:  inp -> Gather(axis) -> mid -> Transpose(perm) -> outp      (perm[1] == axis)
// After:   inp -> Transpose(perm) -> Gather(axis 1) -> outp
// A Reshape that only moves axes of size 1 is read as the Transpose of the same effect.
bool _two_op_gather_permute(TwoOpSwap& s) {
  Dims perm;
  if (s.second.op_type() == "Reshape") {
    if (s.second.input_size() < 2) return false;
    const Dims &mid = s.mid_shape, &out = s.out_shape;
    if (!squeeze_same(mid, out) || mid == out || mid.size() != out.size() || mid.size() != 4) return false;
    Dims marked = mid;
    for (size_t i = 0; i < 4; ++i) {
      const size_t p = static_cast<size_t>(std::find(marked.begin(), marked.end(), out[i]) - marked.begin());
      perm.push_back(static_cast<int64_t>(p));
      marked[p] = -1;
    }
  } else {
    perm = attr_ints(s.ir, s.second, "perm");
  }
  // A rank-1 Transpose has no position 1 to bring the gathered axis to.
  if (perm.size() < 2 || perm.size() != s.inp_shape.size()) return false;
  // Indices of another rank do not keep the axes of `inp` one to one.
  const std::optional<Shape> indices = s.first.input_size() > 1 ? s.ir.get_shape(s.first.input(1)) : std::nullopt;
  if (!indices || indices->size() != 1) return false;
  const int64_t axis = attr_int(s.ir, s.first, "axis", 0);
  if (perm[1] != axis) return false;
  Dims new_mid_outshape;
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(s.inp_shape.size())) return false;
    new_mid_outshape.push_back(s.inp_shape[static_cast<size_t>(p)]);
  }
  // The moved Reshape is read as a Transpose from the sizes of `mid`, where a single index
  // leaves the gathered axis 1 long; on `inp` that axis is whole, and a Reshape that carries
  // it across another axis longer than 1 reorders the data.
  if (s.second.op_type() == "Reshape") {
    int64_t last = -1;
    for (int64_t p : perm) {
      if (s.inp_shape[static_cast<size_t>(p)] == 1) continue;
      if (p < last) return false;
      last = p;
    }
  }
  s.ir.set_attr(*s.new_node_1, "axis", AttrValue(int64_t{1}));
  s.new_mid_outshape = std::move(new_mid_outshape);
  if (s.second.op_type() == "Reshape") two_op_write_const(s, *s.new_node_0, 1, int64_tensor(s.new_mid_outshape));
  return true;
}

// Before:  inp -> Slice(axes) -> mid -> Transpose(perm) -> outp      (inp also read by a Transpose(perm))
// After:   inp -> Transpose(perm) -> Slice(axes') -> outp             (axes' the same axes after perm)
bool _two_op_slice_transpose(TwoOpSwap& s) {
  const Dims tp_perm = attr_ints(s.ir, s.second, "perm");
  bool found = false;
  for (const NodeProto* nod : s.ir.next_nodes(s.inp))
    if (nod->op_type() == "Transpose" && attr_ints(s.ir, *nod, "perm") == tp_perm) {
      found = true;
      break;
    }
  if (!found) return false;
  DType axes_dtype = DType::INT64;
  const std::optional<Dims> axes = slice_axes(s, s.first, tp_perm.size(), axes_dtype);
  if (!axes) return false;
  Dims new_axes;
  for (int64_t a : *axes) {
    const auto it = std::find(tp_perm.begin(), tp_perm.end(), a);
    if (it == tp_perm.end()) return false;
    new_axes.push_back(it - tp_perm.begin());
  }
  two_op_write_const(s, *s.new_node_1, 3, ints_as(new_axes, axes_dtype));
  return true;
}

// Before:  inp -> Slice(axes) -> mid -> Reshape -> outp      (beside a Reshape of inp, or after one)
// After:   inp -> Reshape(T) -> Slice(axes') -> outp
// T is the sibling's target, or the input shape of the Reshape that made inp. Every sliced
// axis passes through both Reshapes whole, at the same place, and T agrees with the shape
// of outp on every other axis, so slicing after the Reshape selects the same elements.
bool _two_op_slice_reshape(TwoOpSwap& s) {
  if (s.second.input_size() < 2) return false;
  const Nodes parallel_op = s.ir.next_nodes(s.inp);
  const auto is_reshape = [](const NodeProto* n) { return n->op_type() == "Reshape"; };
  const bool parallel_has_reshape = std::any_of(parallel_op.begin(), parallel_op.end(), is_reshape);
  const bool pre_is_reshape = std::any_of(s.pre_nodes.begin(), s.pre_nodes.end(), is_reshape);
  if (!pre_is_reshape && !parallel_has_reshape) return false;
  DType axes_dtype = DType::INT64;
  const std::optional<Dims> axes = slice_axes(s, s.first, s.inp_shape.size(), axes_dtype);
  if (!axes) return false;
  const Dims &reshape_in = s.mid_shape, &reshape_out = s.out_shape;
  if (reshape_out.empty()) return false;
  Dims new_axes;
  for (int64_t a : *axes) {
    const std::optional<int64_t> new_a = reshape_unchanged_on_axis(reshape_in, reshape_out, a);
    if (!new_a) return false;
    new_axes.push_back(*new_a);
  }
  // Axes of size 1 with the same sizes before and after them all land on one place: a Slice
  // may name that place only once.
  for (size_t k = 0; k < new_axes.size(); ++k)
    if (std::find(new_axes.begin(), new_axes.begin() + static_cast<std::ptrdiff_t>(k), new_axes[k]) !=
        new_axes.begin() + static_cast<std::ptrdiff_t>(k))
      return false;
  // The target the moved Reshape can take: the shape of outp with each sliced axis whole.
  const auto fits = [&](const Dims& target) {
    if (target.size() != reshape_out.size()) return false;
    for (size_t i = 0; i < target.size(); ++i)
      if (std::find(new_axes.begin(), new_axes.end(), static_cast<int64_t>(i)) == new_axes.end() &&
          target[i] != reshape_out[i])
        return false;
    for (size_t k = 0; k < axes->size(); ++k)
      if (reshape_unchanged_on_axis(s.inp_shape, target, (*axes)[k]) != new_axes[k]) return false;
    return true;
  };
  Tensor target;
  if (parallel_has_reshape) {
    const NodeProto* equivalent_reshape = nullptr;
    for (const NodeProto* pl_op : parallel_op) {
      if (!is_reshape(pl_op)) continue;
      const std::optional<IntShape> pl_reshape_out = known_ishape(s.ir, pl_op->output(0));
      if (pl_reshape_out && fits(*pl_reshape_out)) equivalent_reshape = pl_op;
    }
    if (!equivalent_reshape) return false;
    // A computed target has no value to copy.
    const std::optional<Tensor> pl_target = two_op_input_const(s, *equivalent_reshape, 1);
    if (!pl_target) return false;
    // A 0 in the copied target means "keep this size" or a literal 0 by each node's own
    // allowzero: the moved Reshape must read it as the sibling does.
    const std::vector<int64_t> pl_dims = const_ints(*pl_target);
    if (std::find(pl_dims.begin(), pl_dims.end(), 0) != pl_dims.end() &&
        attr_int(s.ir, s.second, "allowzero", 0) != attr_int(s.ir, *equivalent_reshape, "allowzero", 0))
      return false;
    target = *pl_target;
  } else {
    const NodeProto& pre_reshape = *s.pre_nodes[0];
    const std::optional<IntShape> prev_in_shape = known_ishape(s.ir, pre_reshape.input(0));
    if (!prev_in_shape || !fits(*prev_in_shape)) return false;
    target = int64_tensor(*prev_in_shape);
  }
  two_op_write_const(s, *s.new_node_1, 3, ints_as(new_axes, axes_dtype));
  two_op_write_const(s, *s.new_node_0, 1, target);
  return true;
}

}  // namespace vexo::rules_swap
