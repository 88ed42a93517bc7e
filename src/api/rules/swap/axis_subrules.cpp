// Whether a Reshape may cross an operator that works along axes (softmax family, Slice,
// Gather, Pad, exGate), the operator's axes renumbered for the Reshape's far side, and the
// middle shape after the move. Attribute changes go to the operator copy, constants into the
// caller's ConstsNew; the graph is never written.
#include <algorithm>
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "api/rules/swap/swap_rules.h"
#include "api/vexo_utils/axis_maps.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

const SwapMove kRefuse{};

Tensor int64_vector(const std::vector<int64_t>& v) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v);
}

// The axis of i_shape that is `axis` of m_shape on its own: the first group holding just
// that axis on both sides.
std::optional<int64_t> lone_axis(const ReshapeParts& map_im, int64_t axis) {
  for (const ReshapePart& part : map_im)
    if (part.out_axes == Axes{axis} && part.in_axes.size() == 1) return part.in_axes[0];
  return std::nullopt;
}

int64_t prod(const Dims& d) { return std::accumulate(d.begin(), d.end(), int64_t{1}, std::multiplies<int64_t>()); }

}  // namespace

// Before:  x[1, 4, 4, 10] -> Reshape -> [16, 10] -> Softmax(axis 1) -> y
// After:   x -> Softmax(axis 3) -> [1, 4, 4, 10] -> Reshape -> y
// The softmax axis must be a lone axis on the far side too, and there axis 1 or 3.
SwapMove _swap_reshape_softmax(IRGraph& ir, NodeProto& op, const Dims& i_shape, const Dims& m_shape) {
  const int64_t axis = ir.get_attr(op, "axis").as_int();
  const std::optional<int64_t> axis_new = lone_axis(calc_shape_map(i_shape, m_shape, true), axis);
  if (!axis_new || (*axis_new != 1 && *axis_new != 3)) return kRefuse;
  if (*axis_new != axis) ir.set_attr(op, "axis", AttrValue(*axis_new));
  return {true, i_shape};
}

// Before:  x[2, 3, 8] -> Reshape -> [6, 8] -> Slice(axis 1, 0:4) -> [6, 4]
// After:   x -> Slice(axis 2, 0:4) -> [2, 3, 4] -> Reshape -> [6, 4]
// Every sliced axis must be a lone axis on both sides; starts, ends and steps stay.
SwapMove _swap_reshape_slice(IRGraph& ir, NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                             const Dims& o_shape, ConstsNew& consts_new) {
  // Before opset 10 a Slice holds its starts, ends and axes as attributes: not remapped here.
  if (op.input_size() < 3) return kRefuse;
  // An axes input given by name must be a constant: anything else would be read as the
  // default axes. An empty name in its slot leaves nowhere to write new axes.
  if (op.input_size() > 3 && (op.input(3).empty() || !ir.get_const(op.input(3)))) return kRefuse;
  const std::optional<Tensor> axes_t = ir.get_const_optional(op, 3);
  if (!axes_t) return kRefuse;
  const std::vector<int64_t> axes = const_ints(*axes_t);
  const ReshapeParts map_im = calc_shape_map(i_shape, m_shape);
  std::vector<int64_t> axes_new;
  Dims m_shape_new = i_shape;
  for (int64_t axis : axes) {
    const std::optional<int64_t> axis_new = lone_axis(map_im, axis);
    if (!axis_new) return kRefuse;
    axes_new.push_back(*axis_new);
    m_shape_new[static_cast<size_t>(*axis_new)] = o_shape[static_cast<size_t>(axis)];
  }
  if (axes_new != axes) {
    // Axes the Slice also reads as its starts, ends or steps take a name of their own.
    const bool axes_shared = op.input_size() > 3 && std::count(op.input().begin(), op.input().end(), op.input(3)) > 1;
    const std::string axes_name =
        op.input_size() > 3 && !axes_shared ? op.input(3) : node_name_join(ir, op.name(), "axes");
    // New axes take the type of the starts, which every Slice parameter shares.
    const DType dtype = op.input_size() > 3 ? axes_t->dtype() : ir.get_dtype(op.input(1)).value_or(DType::INT64);
    put_const(consts_new, axes_name, ints_as(axes_new, dtype));
    if (op.input_size() <= 3)
      op.add_input(axes_name);
    else
      op.set_input(3, axes_name);
  }
  return {true, m_shape_new};
}

// Before:  x[6, 4] -> Reshape -> [2, 3, 4] -> Gather(axis 1, [0, 2]) -> [2, 2, 4]
// After:   x -> Gather(axis 0, [0, 2, 3, 5]) -> [4, 4] -> Reshape -> [2, 2, 4]
// A 1-D constant index only; where the Reshape merges the gather axis with its neighbours
// the index is spread over the merged axis.
SwapMove _swap_reshape_gather(IRGraph& ir, NodeProto& op, int rs_idx, const Dims& i_shape, const Dims& m_shape,
                              const Dims& o_shape, ConstsNew& consts_new) {
  int64_t axis = ir.get_attr(op, "axis").as_int();
  const std::optional<IntShape> gather_in_shape = ishape_in_sweep(ir, op.input(0));
  const std::optional<Tensor> gather_index = ir.get_const(op.input(1));
  if (!gather_in_shape || !gather_index || gather_index->ndim() != 1) return kRefuse;
  // Axis and index values counted from the end are brought to their plain form first: the
  // group search and the spreading below compare and add positions.
  const auto rank = static_cast<int64_t>(m_shape.size());
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank || static_cast<size_t>(axis) >= gather_in_shape->size()) return kRefuse;
  const int64_t length = (*gather_in_shape)[static_cast<size_t>(axis)];
  std::vector<int64_t> index = const_ints(*gather_index);
  for (int64_t& v : index) {
    if (v < 0) v += length;
    if (v < 0 || v >= length) return kRefuse;
  }

  const ReshapeParts map_im = calc_shape_map(i_shape, m_shape);
  const ReshapePart* part = nullptr;
  for (const ReshapePart& p : map_im)
    if (std::find(p.out_axes.begin(), p.out_axes.end(), axis) != p.out_axes.end()) {
      part = &p;
      break;
    }
  if (!part) return kRefuse;
  std::vector<int64_t> i_axes_non_1;
  for (int64_t a : part->in_axes)
    if (i_shape[static_cast<size_t>(a)] != 1) i_axes_non_1.push_back(a);
  if (i_axes_non_1.size() != 1) return kRefuse;
  const int64_t axis_new = i_axes_non_1[0];

  std::vector<int64_t> index_new = index;
  if (part->out_axes.size() >= 2) {
    int64_t batch = 1, width = 1;
    for (int64_t a : part->out_axes) {
      if (a < axis) batch *= m_shape[static_cast<size_t>(a)];
      if (a > axis) width *= m_shape[static_cast<size_t>(a)];
    }
    const auto n = static_cast<int64_t>(index.size());
    const int64_t n_new = batch * n * width;
    if ((n > 1024 && n_new > 10 * n) || n_new - n > 10240) return kRefuse;
    index_new.clear();
    index_new.reserve(static_cast<size_t>(n_new));
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t l : index)
        for (int64_t w = 0; w < width; ++w) index_new.push_back(b * length * width + l * width + w);
  }

  Dims m_shape_new = i_shape;
  if (rs_idx == 0) {
    m_shape_new[static_cast<size_t>(axis_new)] = static_cast<int64_t>(index_new.size());
  } else {
    m_shape_new[static_cast<size_t>(axis_new)] = 1;
    m_shape_new[static_cast<size_t>(axis_new)] = prod(o_shape) / prod(m_shape_new);
  }
  ir.set_attr(op, "axis", AttrValue(axis_new));
  put_const(consts_new, op.input(1), int64_vector(index_new));
  return {true, m_shape_new};
}

// Before:  x[1, 8, 6] -> Reshape -> [8, 6] -> Pad([0, 1, 0, 1]) -> [8, 8]
// After:   x -> Pad([0, 0, 1, 0, 0, 1]) -> [1, 8, 8] -> Reshape -> [8, 8]
// Every padded axis must be a lone axis on both sides.
SwapMove _swap_reshape_pad(IRGraph& ir, const NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                           const Dims& o_shape, ConstsNew& consts_new) {
  if (op.input_size() < 2) return kRefuse;
  // Pads over named axes (input 3) are ordered by those axes; not handled.
  if (op.input_size() > 3 && !op.input(3).empty()) return kRefuse;
  const std::optional<Tensor> pads_t = ir.get_const(op.input(1));
  if (!pads_t) return kRefuse;
  const std::vector<int64_t> pads = const_ints(*pads_t);
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p < 0; })) return kRefuse;
  const size_t n_dims = m_shape.size();
  if (pads.size() != 2 * n_dims) return kRefuse;
  const ReshapeParts map_im = calc_shape_map(i_shape, m_shape);
  std::vector<int64_t> start_new(i_shape.size(), 0), end_new(i_shape.size(), 0);
  Dims m_shape_new = i_shape;
  for (size_t i = 0; i < n_dims; ++i) {
    if (pads[i] == 0 && pads[n_dims + i] == 0) continue;
    const std::optional<int64_t> axis_new = lone_axis(map_im, static_cast<int64_t>(i));
    if (!axis_new) return kRefuse;
    const auto a = static_cast<size_t>(*axis_new);
    start_new[a] = pads[i];
    end_new[a] = pads[n_dims + i];
    m_shape_new[a] = o_shape[i];
  }
  std::vector<int64_t> pads_new = start_new;
  pads_new.insert(pads_new.end(), end_new.begin(), end_new.end());
  if (pads_new != pads) put_const(consts_new, op.input(1), int64_vector(pads_new));
  return {true, m_shape_new};
}

// Before:  x[2, 6, 5] -> Reshape -> [2, 30] -> exGate(axis 1) -> [2, 15]
// After:   x -> exGate(axis 1) -> [2, 3, 5] -> Reshape -> [2, 15]
// The gated axis must lead its group, so the two halves stay whole on the far side.
SwapMove _swap_reshape_glu(IRGraph& ir, NodeProto& op, int rs_idx, const Dims& i_shape, const Dims& m_shape) {
  if ((i_shape.size() == 4) != (m_shape.size() == 4)) return kRefuse;
  const int64_t axis = ir.get_attr(op, "axis").as_int();
  std::optional<int64_t> new_axis;
  for (const ReshapePart& part : seperate_independent_part_for_reshape(m_shape, i_shape)) {
    if (std::find(part.in_axes.begin(), part.in_axes.end(), axis) == part.in_axes.end()) continue;
    if (part.in_axes[0] == axis && !part.out_axes.empty()) new_axis = part.out_axes[0];
    break;
  }
  if (!new_axis) return kRefuse;
  if (axis == 1 && *new_axis != 1) return kRefuse;
  Dims m_shape_new = i_shape;
  int64_t& size = m_shape_new[static_cast<size_t>(*new_axis)];
  if (rs_idx == 0) {
    if (size % 2 != 0) return kRefuse;
    size /= 2;
  } else {
    size *= 2;
  }
  ir.set_attr(op, "axis", AttrValue(*new_axis));
  return {true, m_shape_new};
}

}  // namespace vexo::rules_swap
