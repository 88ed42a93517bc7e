// Branches of the generic two-operator swap for a Reshape beside an element-wise
// operator, a Transpose or an exDataConvert. Each checks its pair before its one edit.
#include <algorithm>
#include <numeric>

#include "api/rules/swap/two_op_swap.h"
#include "api/vexo_utils/perm.h"
#include "api/vexo_utils/pointwise_const.h"
#include "common/error.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

int64_t prod(const Dims& d) { return std::accumulate(d.begin(), d.end(), int64_t{1}, std::multiplies<int64_t>()); }

// Entry `p` of `map`, a negative `p` counting from its end; nullopt outside it.
std::optional<int64_t> map_at(const Dims& map, int64_t p) {
  if (p < 0) p += static_cast<int64_t>(map.size());
  if (p < 0 || p >= static_cast<int64_t>(map.size())) return std::nullopt;
  return map[static_cast<size_t>(p)];
}

// An operand's dimensions, aligned at the last axis of `mid`, carried onto the axes of
// `inp` that `idx_map_input` gives; dimensions on axes of size 1 of `mid` are dropped.
std::optional<Dims> map_operand_shape(const Dims& shape_old, const Dims& idx_map_input, size_t inp_rank) {
  Dims shape_new(inp_rank, 1);
  const int64_t start_idx = static_cast<int64_t>(idx_map_input.size()) - static_cast<int64_t>(shape_old.size());
  for (size_t k = 0; k < shape_old.size(); ++k) {
    const std::optional<int64_t> idx = map_at(idx_map_input, start_idx + static_cast<int64_t>(k));
    if (!idx) return std::nullopt;
    if (*idx == -1) continue;
    shape_new[static_cast<size_t>(*idx)] = shape_old[k];
  }
  return shape_new;
}

// Before:  inp -> Reshape -> mid -> BatchNormalization -> outp
// After:   inp -> BatchNormalization -> Reshape -> outp
bool reshape_bn(TwoOpSwap& s, const Dims& idx_map_input) {
  if (s.inp_shape.size() != 4) return false;
  if (!bn_per_channel(s.ir, s.second)) return false;
  if (s.mid_shape.size() >= 2) {
    if (s.inp_shape[1] != s.mid_shape[1]) return false;
    // The channels must be the same axis of data, not only of the same size.
    if (s.mid_shape[1] != 1 && idx_map_input[1] != 1) return false;
  } else if (s.inp_shape[1] != 1) {
    // A 1-D input is a single channel to BatchNormalization, whose statistics then hold one
    // value each: above the Reshape they would meet inp's channels.
    return false;
  }
  return true;
}

// Before:  inp -> Reshape -> mid -> Add(c) -> outp          (Mul alike)
// After:   inp -> Add(c') -> Reshape -> outp                 (c' the values of c, shaped for inp)
bool reshape_add_mul(TwoOpSwap& s, const Dims& idx_map_input) {
  if (s.second.input_size() < 2) return false;
  const PointwiseConst pc = get_pointwise_const(s.ir, s.second);
  if (!pc.const_name) return false;
  const std::optional<Tensor> c = s.ir.get_const(*pc.const_name);
  if (!c) return false;
  const Dims const_shape_old = c->shape();
  if (const_shape_old.size() > s.inp_shape.size() && s.mid_shape.size() > s.inp_shape.size()) return false;
  if (const_shape_old.empty()) return true;
  if (const_shape_old.size() > 2 * s.mid_shape.size()) return false;
  std::optional<Dims> const_shape_new = map_operand_shape(const_shape_old, idx_map_input, s.inp_shape.size());
  if (!const_shape_new) return false;
  while (const_shape_new->size() > 1 && const_shape_new->front() == 1) const_shape_new->erase(const_shape_new->begin());
  // A dimension dropped on an axis of size 1 of `mid` broadcast `mid` larger.
  if (prod(*const_shape_new) != prod(const_shape_old)) return false;
  two_op_write_const(s, *s.new_node_0, static_cast<size_t>(*pc.const_idx), c->reshape(*const_shape_new));
  return true;
}

// Before:  inp -> Reshape -> mid -> PRelu(slope) -> outp
// After:   inp -> PRelu(slope') -> Reshape -> outp
bool reshape_prelu(TwoOpSwap& s, const Dims& idx_map_input) {
  if (s.second.input_size() < 2) return false;
  const std::string& slope_name = s.second.input(1);
  // A computed slope has no shape of its own to re-lay.
  const std::optional<Tensor> slope = s.ir.get_const(slope_name);
  if (!slope) return false;
  const Dims slope_shape_old = slope->shape();
  if (slope_shape_old.empty()) return true;
  const std::optional<Dims> slope_shape_new = map_operand_shape(slope_shape_old, idx_map_input, s.inp_shape.size());
  if (!slope_shape_new) return false;
  if (prod(*slope_shape_new) != prod(slope_shape_old))
    throw Error(pytext::format("{}: set shape = {} fail, ori_shape = {}",
                               {slope_name, pytext::repr(*slope_shape_new), pytext::repr(slope_shape_old)}));
  two_op_write_const(s, *s.new_node_0, 1, slope->reshape(*slope_shape_new));
  return true;
}

// Before:  inp -> Reshape -> mid -> Softmax(axis) -> outp    (exSoftmax13, Gather alike)
// After:   inp -> Softmax(axis') -> Reshape -> outp
bool reshape_axis(TwoOpSwap& s, const Dims& idx_map_input) {
  const int64_t axis = attr_int(s.ir, *s.new_node_0, "axis", 0);
  const std::optional<int64_t> new_axis = map_at(idx_map_input, axis);
  if (!new_axis || *new_axis == -1) return false;
  if (s.second.op_type() == "Gather") {
    if (s.inp_shape.size() != s.mid_shape.size()) return false;
    if (axis == 1) return false;
    if (s.out_shape.empty()) return false;
    // Only one-dimensional indices keep the rank and change the gathered axis alone.
    const std::optional<Shape> indices = s.second.input_size() > 1 ? s.ir.get_shape(s.second.input(1)) : std::nullopt;
    if (!indices || indices->size() != 1 || s.out_shape.size() != s.mid_shape.size()) return false;
    const int64_t out_axis = axis < 0 ? axis + static_cast<int64_t>(s.out_shape.size()) : axis;
    s.new_mid_outshape = s.inp_shape;
    s.new_mid_outshape[static_cast<size_t>(*new_axis)] = s.out_shape[static_cast<size_t>(out_axis)];
  }
  s.ir.set_attr(*s.new_node_0, "axis", AttrValue(*new_axis));
  return true;
}

// Before:  inp -> Reshape -> mid -> Slice(axes) -> outp
// After:   inp -> Slice(axes') -> Reshape -> outp
bool reshape_slice(TwoOpSwap& s, const Dims& idx_map_input) {
  // Without an axes input there is no constant to give the mapped axes.
  const std::optional<Tensor> axes = two_op_input_const(s, s.second, 3);
  if (!axes) return false;
  Dims new_axes;
  for (int64_t a : const_ints(*axes)) {
    const std::optional<int64_t> new_axis = map_at(idx_map_input, a);
    if (!new_axis || *new_axis == -1) return false;
    new_axes.push_back(*new_axis);
  }
  two_op_write_const(s, *s.new_node_0, 3, ints_as(new_axes, axes->dtype()));
  return true;
}

// Before:  inp -> Reshape -> mid -> Pad(pads) -> outp
// After:   inp -> Pad(pads') -> Reshape -> outp
bool reshape_pad(TwoOpSwap& s, const Dims& idx_map_input) {
  // Pads over named axes (input 3) cover only those axes; not handled.
  if (s.second.input_size() > 3 && !s.second.input(3).empty()) return false;
  const std::optional<Tensor> pads_t = two_op_input_const(s, s.second, 1);
  if (!pads_t) return false;
  const Dims pads = const_ints(*pads_t);
  const size_t n_dims = s.mid_shape.size(), n_dims_new = s.inp_shape.size();
  if (pads.size() != 2 * n_dims) return false;
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p < 0; })) return false;
  Dims pads_new(2 * n_dims_new, 0);
  for (size_t i = 0; i < n_dims; ++i) {
    if (pads[i] == 0 && pads[n_dims + i] == 0) continue;
    const int64_t idx = idx_map_input[i];
    if (idx == -1) return false;
    pads_new[static_cast<size_t>(idx)] = pads[i];
    pads_new[n_dims_new + static_cast<size_t>(idx)] = pads[n_dims + i];
  }
  two_op_write_const(s, *s.new_node_0, 1, int64_tensor(pads_new));
  return true;
}

bool is_int_to_float(const IRGraph& ir, const NodeProto& convert) {
  const std::optional<std::string> i_dtype = attr_str(ir, convert, "i_dtype"), o_dtype = attr_str(ir, convert, "o_dtype");
  return (i_dtype == "int8" || i_dtype == "int16") && (o_dtype == "float16" || o_dtype == "float32");
}

}  // namespace

// The Reshape only inserts, drops or moves axes of size 1, so every other axis of `mid`
// has its counterpart in `inp`; the second operator moves above it with its axes,
// operands or pads carried over.
bool _two_op_reshape_elementwise(TwoOpSwap& s) {
  if (!squeeze_same(s.inp_shape, s.mid_shape)) return false;
  Dims idx_map_input(s.mid_shape.size(), -1);
  Dims temp_shape = s.inp_shape;
  for (size_t j = 0; j < s.mid_shape.size(); ++j) {
    const int64_t ele = s.mid_shape[j];
    if (ele == 1 || idx_map_input[j] != -1) continue;
    const auto it = std::find(temp_shape.begin(), temp_shape.end(), ele);
    idx_map_input[j] = it - temp_shape.begin();
    *it = -1;
  }
  const std::string& t = s.second.op_type();
  if (t == "BatchNormalization") return reshape_bn(s, idx_map_input);
  if (t == "Add" || t == "Mul") return reshape_add_mul(s, idx_map_input);
  if (t == "PRelu") return reshape_prelu(s, idx_map_input);
  if (t == "Softmax" || t == "exSoftmax13" || t == "Gather") return reshape_axis(s, idx_map_input);
  if (t == "Slice") return reshape_slice(s, idx_map_input);
  return reshape_pad(s, idx_map_input);
}

// Before:  inp -> Reshape -> mid -> Transpose(perm) -> outp
// After:   inp -> Transpose(perm') -> Reshape -> outp      (perm over the axes of inp that make up each axis of mid)
bool _two_op_reshape_transpose(TwoOpSwap& s) {
  for (const NodeProto* n : s.ir.next_nodes(s.second))
    if (n->op_type() == "Transpose") return false;
  const Dims &in = s.inp_shape, &mid = s.mid_shape;
  // A Reshape that only regroups the two leading axes of a 4-D tensor.
  if (in.size() == 4 && mid.size() == 4 && in[0] * in[1] == mid[0] * mid[1] && in[2] == mid[2] && in[3] == mid[3])
    return false;
  const std::vector<std::vector<int64_t>> map_fuse = calc_map_fuse(mid, in);
  if (map_fuse.empty()) return false;
  const Dims perm = attr_ints(s.ir, *s.new_node_0, "perm");
  Dims perm_new;
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(map_fuse.size())) return false;
    const std::vector<int64_t>& axes = map_fuse[static_cast<size_t>(p)];
    perm_new.insert(perm_new.end(), axes.begin(), axes.end());
  }
  if (perm_new.size() != 4) return false;
  if (perm_new.size() != in.size())
    throw Error(pytext::format("The Transpose {} moved above the Reshape {} has the permutation {} for an input of shape {}",
                               {pytext::repr(s.second.name()), pytext::repr(s.first.name()), pytext::repr(perm_new),
                                pytext::repr(in)}));
  s.ir.set_attr(*s.new_node_0, "perm", AttrValue(perm_new));
  return true;
}

// A Reshape never moves from the integer side of an int-to-float conversion to its float
// side; on a 4-D tensor it moves below every other conversion.
bool _two_op_reshape_dataconvert(TwoOpSwap& s) {
  if (is_int_to_float(s.ir, s.second)) return false;
  return s.inp_shape.size() == 4 && s.mid_shape.size() == 4;
}

// A Reshape on the float side of an int-to-float conversion moves to its integer side.
bool _two_op_dataconvert_reshape(TwoOpSwap& s) {
  if (!is_int_to_float(s.ir, s.first)) return false;
  return s.mid_shape.size() == 4 && s.out_shape.size() == 4;
}

}  // namespace vexo::rules_swap
