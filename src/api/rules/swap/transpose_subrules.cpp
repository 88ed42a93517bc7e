// How an operator changes when a Transpose crosses it: whether it may be crossed at all, and
// its axes, attributes and constants brought into the other layout. Each sub-rule makes all
// its checks before its first write; attribute edits land on the operator copy, constants in
// the graph (a constant other nodes read is given to the copy as its own first).
#include <algorithm>
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "api/rules/swap/swap_rules.h"
#include "api/vexo_utils/perm.h"
#include "api/vexo_utils/pointwise_const.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

Tensor int64_vector(const std::vector<int64_t>& v) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v);
}

// The position of `axis` (negative counted from the end) in `op_perm`; nullopt when it is
// outside the permutation's rank.
std::optional<int64_t> new_axis(const Perm& op_perm, int64_t axis) {
  const int64_t r = static_cast<int64_t>(op_perm.size());
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return std::nullopt;
  return std::find(op_perm.begin(), op_perm.end(), axis) - op_perm.begin();
}

// A constant brought into the new layout: leading 1-dims up to the permutation's rank, then
// transposed by it; nullopt when it has more dimensions than the permutation.
std::optional<Tensor> permute_const(const Tensor& c, const Perm& op_perm) {
  if (c.ndim() > op_perm.size()) return std::nullopt;
  Tensor::Shape filled(op_perm.size() - c.ndim(), 1);
  filled.insert(filled.end(), c.shape().begin(), c.shape().end());
  return transpose_const(c.reshape(filled), op_perm);
}

// Writes `value` as the constant at input `idx` of the copy, under its own name unless other
// nodes read it too.
void write_const_input(IRGraph& ir, NodeProto& op, size_t idx, const Tensor& value, QuantTab& quant_tab) {
  ir.set_const(swap_const_input(ir, op, idx, "_sw", quant_tab), value);
}

bool is_const(const IRGraph& ir, const std::string& name) { return !name.empty() && ir.consts.count(name) > 0; }

// Whether a PRelu's slope broadcasts to its data's shape without widening it. onnx records
// the data's shape for the result; a wider slope gives a result of another shape, which a
// moved PRelu would write where a tensor of the recorded shape is expected.
bool slope_fits(const IRGraph& ir, const NodeProto& op, const Tensor& slope) {
  const std::optional<IntShape> x_s = ishape_in_sweep(ir, op.input(0));
  if (!x_s || slope.ndim() > x_s->size()) return false;
  for (size_t k = 1; k <= slope.ndim(); ++k) {
    const int64_t d = slope.shape()[slope.ndim() - k];
    if (d != 1 && d != (*x_s)[x_s->size() - k]) return false;
  }
  return true;
}

}  // namespace

// ---- guards ----

// Before:  x -> Transpose(p) -> Conv 1x1 -> y      After:  x -> Conv 1x1 -> Transpose(p) -> y
// A 1x1 Conv mixes channels only, so any perm that keeps the channel axis passes it; but a
// stride or pad on an axis the perm moves would then act on another axis.
bool _swap_transpose_conv(IRGraph& ir, const NodeProto& op, const Perm& op_perm) {
  const std::vector<int64_t> kernel = attr_ints(ir, op, "kernel_shape");
  if (kernel != std::vector<int64_t>{1, 1} || op_perm.size() != 4 || op_perm[1] != 1) return false;
  const std::vector<int64_t> strides = attr_ints(ir, op, "strides");
  const std::vector<int64_t> pads = attr_ints(ir, op, "pads");
  for (size_t j = 2; j < 4; ++j) {
    if (op_perm[j] == static_cast<int64_t>(j)) continue;
    const size_t s = j - 2;
    if (s < strides.size() && strides[s] != 1) return false;
    if (s < pads.size() && pads[s] != 0) return false;
    if (s + 2 < pads.size() && pads[s + 2] != 0) return false;
  }
  return true;
}

// Per-channel constants stay valid under any perm that keeps the channel axis.
bool _swap_transpose_bn(IRGraph& ir, const NodeProto& op, const Perm& op_perm) {
  return op_perm.size() > 1 && op_perm[1] == 1 && bn_per_channel(ir, op);
}

// The Transpose should work on float32 data: it passes a Cast to float32 downwards and
// leaves a Cast to anything else upwards.
bool _swap_transpose_cast(IRGraph& ir, const NodeProto& op, int tp_idx) {
  const int64_t to = attr_int(ir, op, "to", 0);
  const int64_t f32 = static_cast<int64_t>(DType::FLOAT);
  if (tp_idx == 0 && to == f32) return true;
  if (tp_idx == 1 && to != f32) return true;
  return false;
}

// A Transpose never leaves an integer side of a conversion for a non-integer one.
bool _swap_transpose_exdataconvert(IRGraph& ir, const NodeProto& op, int tp_idx) {
  const std::string i_attr = tp_idx == 0 ? "i_dtype" : "o_dtype";
  const std::string o_attr = tp_idx == 0 ? "o_dtype" : "i_dtype";
  const std::string i_dtype = attr_str(ir, op, i_attr).value_or("");
  const std::string o_dtype = attr_str(ir, op, o_attr).value_or("");
  const auto is_int = [](const std::string& d) { return d == "int4" || d == "int8" || d == "int16"; };
  return !(is_int(i_dtype) && !is_int(o_dtype));
}

// Before:  x[1,3,1,1] -> Expand([1,3,8,16]) -> Transpose(p) -> y
// After:   x -> Transpose(p) -> Expand([1,8,16,3]) -> y
// Only an Expand that keeps the rank; the shape constant is permuted like the data.
bool _swap_transpose_expand(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab) {
  const std::optional<IntShape> in_shape = ishape_in_sweep(ir, op.input(0));
  const std::optional<IntShape> out_shape = ishape_in_sweep(ir, op.output(0));
  const std::optional<Tensor> shape_t = op.input_size() > 1 ? ir.get_const(op.input(1)) : std::nullopt;
  if (!in_shape || !out_shape || !shape_t || shape_t->numel() == 0) return false;
  const std::vector<int64_t> shape = const_ints(*shape_t);
  if (in_shape->size() != out_shape->size() || in_shape->size() != shape.size() || shape.size() != op_perm.size())
    return false;
  std::vector<int64_t> shape_new;
  for (int64_t j : op_perm) shape_new.push_back(shape[static_cast<size_t>(j)]);
  if (shape_new != shape) write_const_input(ir, op, 1, int64_vector(shape_new), quant_tab);
  return true;
}

// ---- axes ----

// Before:  x[1,3,8,8] -> Slice(axes [1]) -> Transpose(0,2,3,1) -> y
// After:   x -> Transpose(0,2,3,1) -> Slice(axes [3]) -> y
bool _swap_transpose_slice(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab) {
  // Before opset 10 a Slice holds its starts, ends and axes as attributes: not remapped here.
  if (op.input_size() < 3) return false;
  const bool has_axes = op.input_size() > 3 && !op.input(3).empty();
  if (has_axes && !is_const(ir, op.input(3))) return false;
  const std::optional<Tensor> axes_t = ir.get_const_optional(op, 3);
  if (!axes_t) return false;
  const std::vector<int64_t> axes = const_ints(*axes_t);
  std::vector<int64_t> axes_new;
  for (int64_t a : axes) {
    const std::optional<int64_t> a_new = new_axis(op_perm, a);
    if (!a_new) return false;
    axes_new.push_back(*a_new);
  }
  if (axes_new == axes) return true;
  // New axes take the type of the starts, which every Slice parameter shares.
  const DType dtype = has_axes ? axes_t->dtype() : ir.get_dtype(op.input(1)).value_or(DType::INT64);
  if (has_axes) {
    write_const_input(ir, op, 3, ints_as(axes_new, dtype), quant_tab);
    return true;
  }
  // No axes input, or an empty slot before the steps: the new axes take input 3.
  const std::string axes_name = node_name_join(ir, op.name(), "axes");
  ir.set_const(axes_name, ints_as(axes_new, dtype));
  if (op.input_size() > 3)
    op.set_input(3, axes_name);
  else
    op.add_input(axes_name);
  return true;
}

// Before:  x[1,3,8,8] -> Transpose(0,2,3,1) -> Pad([0,1,2,0, 0,1,2,0]) -> y
// After:   x -> Pad([0,0,1,2, 0,0,1,2]) -> Transpose(0,2,3,1) -> y
// Only pads given as a constant input over every axis.
bool _swap_transpose_pad(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab) {
  if (op.input_size() < 2 || op.input(1).empty() || op.input_size() > 3) return false;
  if (!is_const(ir, op.input(1))) return false;
  const std::vector<int64_t> pads = const_ints(*ir.get_const(op.input(1)));
  const size_t n = op_perm.size();
  if (pads.size() != 2 * n) return false;
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p < 0; })) return false;
  std::vector<int64_t> pads_new(2 * n);
  for (size_t i = 0; i < n; ++i) {
    pads_new[i] = pads[static_cast<size_t>(op_perm[i])];
    pads_new[n + i] = pads[n + static_cast<size_t>(op_perm[i])];
  }
  if (pads_new != pads) write_const_input(ir, op, 1, int64_vector(pads_new), quant_tab);
  return true;
}

// Before:  x[1,3,8,8] -> Transpose(0,2,3,1) -> Softmax(axis 3) -> y
// After:   x -> Softmax(axis 1) -> Transpose(0,2,3,1) -> y
// The NPU runs a softmax on axis 1 or 3 only; the older Softmax flattens from its axis on,
// which no longer matches after the move.
bool _swap_transpose_softmax(IRGraph& ir, NodeProto& op, const Perm& op_perm) {
  if ((op.op_type() == "Softmax" || op.op_type() == "LogSoftmax") && ir.opset < 13) return false;
  const std::optional<int64_t> axis_new = new_axis(op_perm, ir.get_attr(op, "axis").as_int());
  if (!axis_new || (*axis_new != 1 && *axis_new != 3)) return false;
  ir.set_attr(op, "axis", AttrValue(*axis_new));
  return true;
}

// Before:  x[1,3,8,8] -> Transpose(0,2,3,1) -> Gather(axis 3, [2]) -> y
// After:   x -> Gather(axis 1) -> Transpose(0,2,3,1) -> y
// Only a Gather that keeps the rank (1-D indices).
bool _swap_transpose_gather(IRGraph& ir, NodeProto& op, const Perm& op_perm, const Dims& m_shape,
                            const Dims& o_shape) {
  if (m_shape.size() != o_shape.size() || m_shape.size() != op_perm.size()) return false;
  const std::optional<int64_t> axis_new = new_axis(op_perm, attr_int(ir, op, "axis", 0));
  if (!axis_new) return false;
  ir.set_attr(op, "axis", AttrValue(*axis_new));
  return true;
}

// ---- constant inputs ----

// Before:  x[1,3,8,16] -> Mul(k[3,1,1]) -> Transpose(0,2,3,1) -> y
// After:   x -> Transpose(0,2,3,1) -> Mul(k[1,1,1,3]) -> y
bool _swap_transpose_pointwise(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab) {
  size_t idx = 0;
  if (op.op_type() == "PRelu") {
    idx = 1;
  } else {
    const PointwiseConst pc = get_pointwise_const(ir, op);
    if (!pc.const_idx) return false;
    idx = static_cast<size_t>(*pc.const_idx);
  }
  const std::optional<Tensor> c = ir.get_const(op.input(static_cast<int>(idx)));
  if (!c) return false;
  if (op.op_type() == "PRelu" && !slope_fits(ir, op, *c)) return false;
  if (c->ndim() == 0) return true;  // a scalar broadcasts alike in every layout
  const std::optional<Tensor> c_new = permute_const(*c, op_perm);
  if (!c_new) return false;
  write_const_input(ir, op, idx, *c_new, quant_tab);
  return true;
}

// Before:  x[1,3,8,16] -> Transpose(0,2,3,1) -> Concat(axis 3, k[1,8,16,5]) -> y
// After:   x -> Concat(axis 1, k[1,5,8,16]) -> Transpose(0,2,3,1) -> y
bool _swap_transpose_concat(IRGraph& ir, NodeProto& op, const Perm& op_perm, int op_inp_idx, QuantTab& quant_tab) {
  const std::optional<int64_t> axis_new = new_axis(op_perm, ir.get_attr(op, "axis").as_int());
  if (!axis_new) return false;
  std::vector<std::pair<size_t, Tensor>> consts_new;
  for (int i = 0; i < op.input_size(); ++i) {
    if (i == op_inp_idx || op.input(i).empty()) continue;
    const std::optional<Tensor> c = ir.get_const(op.input(i));
    if (!c || c->ndim() != op_perm.size()) return false;
    consts_new.emplace_back(static_cast<size_t>(i), *permute_const(*c, op_perm));
  }
  for (const auto& [i, value] : consts_new) write_const_input(ir, op, i, value, quant_tab);
  ir.set_attr(op, "axis", AttrValue(*axis_new));
  return true;
}

// Before:  x[1,3,8,16] -> exStandardize(axes [1,2,3], scale[8,16]) -> Transpose(0,1,3,2) -> y
// After:   x -> Transpose(0,1,3,2) -> exStandardize(axes [1,3,2], scale[1,1,16,8]) -> y
// Only 4-D moves that keep the channel axis, normalising over the channels alone or over
// all three non-batch axes.
bool _swap_transpose_exstandardize(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab) {
  if (op_perm.size() != 4 || op_perm[1] != 1) return false;
  std::vector<int64_t> axes = attr_ints(ir, op, "axes");
  if (axes.empty()) axes = {1};
  std::vector<int64_t> axes_new;
  for (int64_t a : axes) {
    const std::optional<int64_t> a_new = new_axis(op_perm, a);
    if (!a_new) return false;
    axes_new.push_back(*a_new);
  }
  std::vector<int64_t> sorted = axes_new;
  std::sort(sorted.begin(), sorted.end());
  if (axes_new != std::vector<int64_t>{1} && sorted != std::vector<int64_t>{1, 2, 3}) return false;
  std::vector<std::pair<size_t, Tensor>> consts_new;
  if (op.input_size() >= 2) {
    int non_const = 0;
    for (int i = 0; i < op.input_size(); ++i)
      if (!is_const(ir, op.input(i))) ++non_const;
    if (non_const > 1) return false;
    for (int i = 0; i < op.input_size(); ++i) {
      const std::optional<Shape> s = ir.get_shape(op.input(i));
      if (s && s->size() > op_perm.size()) return false;
    }
    for (int i = 0; i < op.input_size(); ++i) {
      if (!is_const(ir, op.input(i))) continue;
      const std::optional<Tensor> c_new = permute_const(*ir.get_const(op.input(i)), op_perm);
      if (!c_new) return false;
      consts_new.emplace_back(static_cast<size_t>(i), *c_new);
    }
  }
  for (const auto& [i, value] : consts_new) write_const_input(ir, op, i, value, quant_tab);
  // The stored axes name the normalised set in the old layout; the new layout names it so.
  if (axes_new != axes) ir.set_attr(op, "axes", AttrValue(axes_new));
  return true;
}

// ---- exDotProduct ----

// A Transpose that exchanges the batch axis with axis 3 of one input, or with axis 1 or 3
// of the output, moves to the other side as the matching exchange there:
//   A^T(3,1,2,0) . B  ==  (A . B)^T(1,0,2,3)      (B of batch 1)
//   A . B^T(3,1,2,0)  ==  (A . B)^T(3,1,2,0)      (A of batch 1)
DotSwap _swap_transpose_exdotproduct(IRGraph& ir, NodeProto& op, NodeProto& tp, int tp_idx, const Perm& perm_in,
                                     const std::string& mid, QuantTab& quant_tab) {
  const DotSwap refuse{false, {}};
  Perm perm(perm_in.size());
  for (size_t i = 0; i < perm_in.size(); ++i)
    perm[i] = std::find(perm_in.begin(), perm_in.end(), static_cast<int64_t>(i)) - perm_in.begin();
  if (perm.size() != 4 || op.input_size() < 2) return refuse;
  const std::optional<IntShape> in_1 = ishape_in_sweep(ir, op.input(0)), in_2 = ishape_in_sweep(ir, op.input(1)),
                                out = ishape_in_sweep(ir, op.output(0));
  if (!in_1 || !in_2 || !out || in_1->size() != 4 || in_2->size() != 4 || out->size() != 4) return refuse;
  const Dims &in_1_shape = *in_1, &in_2_shape = *in_2, &out_shape = *out;
  // The exchanges hold for a product over one shared K; operands of unequal K broadcast
  // another way, and an axis 2 above 1 joins the product's batch.
  if (in_1_shape[1] != in_2_shape[1] || in_1_shape[2] != 1 || in_2_shape[2] != 1) return refuse;

  // Input 0 of batch 1: the far end must have batch 1 too, so that this rewrite and the one
  // moving a batch broadcast into the width do not undo each other.
  if (in_1_shape[0] == 1) {
    const std::optional<IntShape> far = ishape_in_sweep(ir, tp_idx == 0 ? tp.input(0) : tp.output(0));
    if (!far || far->empty() || (*far)[0] != 1) return refuse;
  }

  const auto has = [](const std::vector<Perm>& ps, const Perm& p) {
    return std::find(ps.begin(), ps.end(), p) != ps.end();
  };
  const Perm p_3120{3, 1, 2, 0}, p_1023{1, 0, 2, 3};
  if (tp_idx == 0) {
    const Dims& mid_shape = mid == op.input(0) ? in_1_shape : in_2_shape;
    if (has(get_equivalent_perm_for_tp(perm, std::nullopt, mid_shape), p_3120)) perm = p_3120;
  } else {
    // `perm` is the inverse of the Transpose behind, so the product's output is what it
    // makes: read as the perm's input, the 1-axes would be matched in the wrong layout.
    const std::vector<Perm> eq = get_equivalent_perm_for_tp(perm, std::nullopt, out_shape);
    if (has(eq, p_1023))
      perm = p_1023;
    else if (has(eq, p_3120))
      perm = p_3120;
  }

  const auto ones = [](const Dims& s) { return std::count(s.begin(), s.end(), int64_t{1}); };
  const bool non_adjustable = ones(in_1_shape) < 2 && ones(in_2_shape) < 2;
  std::vector<int64_t> dims_swap;
  for (size_t i = 0; i < 4; ++i)
    if (perm[i] != static_cast<int64_t>(i)) dims_swap.push_back(perm[i]);
  const bool extra_in_is_const = op.input_size() < 3 || is_const(ir, op.input(2));
  if (non_adjustable || dims_swap.size() != 2 || !extra_in_is_const) return refuse;

  const int64_t b1 = in_1_shape[0], b2 = in_2_shape[0];
  const bool in_1_swap = b1 > b2 || std::max(b1, b2) == 1;
  const bool in_2_swap = b1 < b2 || std::max(b1, b2) == 1;
  const std::vector<int64_t> d30{3, 0}, d10{1, 0};
  Perm new_perm, extra_in_perm;
  std::string new_inp = mid;
  if (tp_idx == 0 && dims_swap == d30 && mid == op.input(0) && in_1_swap) {
    new_perm = p_1023;
  } else if (tp_idx == 0 && dims_swap == d30 && mid == op.input(1) && in_2_swap) {
    new_perm = p_3120;
  } else if (tp_idx == 1 && dims_swap == d10 && in_1_swap) {
    new_perm = p_3120, new_inp = op.input(0), extra_in_perm = p_1023;
  } else if (tp_idx == 1 && dims_swap == d30 && in_2_swap) {
    new_perm = p_3120, new_inp = op.input(1);
  } else {
    return refuse;
  }
  if (is_const(ir, new_inp)) return refuse;

  if (op.input_size() > 2 && !op.input(2).empty()) {
    if (extra_in_perm.empty()) extra_in_perm = new_perm;
    const std::optional<Tensor> c_new = permute_const(*ir.get_const(op.input(2)), extra_in_perm);
    if (!c_new) return refuse;
    write_const_input(ir, op, 2, *c_new, quant_tab);
  }
  ir.set_attr(tp, "perm", AttrValue(new_perm));
  return {true, new_perm};
}

}  // namespace vexo::rules_swap
