// Corrections of axes and index parameters: negative axes counted from the front, Gather
// indices resolved, explicit Transpose permutations, canonical Slice bounds and explicit
// Split sizes.
#include <algorithm>
#include <tuple>

#include "api/node_kit/node_kit.h"
#include "api/pass_driver/correct_ops.h"

namespace vexo::correct {

using onnx::NodeProto;

namespace {

// The rank of input 0; nullopt when its shape is not recorded, which leaves no rank to
// count a negative axis from.
std::optional<int64_t> rank_of(const IRGraph& ir, const NodeProto& node) {
  if (node.input_size() < 1) return std::nullopt;
  std::optional<Shape> s = ir.get_shape(node.input(0));
  if (!s || s->empty()) return std::nullopt;
  return static_cast<int64_t>(s->size());
}

}  // namespace

// Concat, Softmax, exSoftmax13, exGate, ArgMax, ArgMin: attribute axis, from the default
// table when absent (so Softmax's -1 of opset 13 is written out as well).
void correct_neg_axis(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  std::optional<int64_t> rank = rank_of(ir, node);
  AttrValue axis = attr_of(ir, node, "axis", AttrValue::Kind::INT);
  if (axis.is_none() || !rank) return;
  // An axis below -rank is out of range: the node's own check refuses it, not a rewrite.
  if (axis.as_int() >= 0 || axis.as_int() < -*rank) return;
  ir.set_attr(node, "axis", AttrValue(axis.as_int() + *rank));
  c.line(node, "{} ({}): correct neg axis param");
}

// Gather: an axis below -1 is counted from the front (-1 is kept, the compiler reads it);
// negative constant indices are raised by the extent of the axis. An axis or indices out of
// range are the node's own check to refuse: none of them is rewritten.
void correct_gather(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  std::optional<Shape> input_shape = node.input_size() ? ir.get_shape(node.input(0)) : std::nullopt;
  if (!input_shape || input_shape->empty()) return;
  const auto rank = static_cast<int64_t>(input_shape->size());
  int64_t axis = attr_of(ir, node, "axis", AttrValue::Kind::INT).as_int();
  if (axis < -rank || axis >= rank) return;  // the node's own check refuses it
  if (axis < -1) {
    axis += rank;
    ir.set_attr(node, "axis", AttrValue(axis));
    c.line(node, "{} ({}): correct neg axis param");
  }
  if (node.input_size() < 2) return;
  std::optional<Tensor> indices = ir.get_const(node.input(1));
  if (!indices) return;
  std::vector<int64_t> values = int_values(*indices);
  if (std::none_of(values.begin(), values.end(), [](int64_t v) { return v < 0; })) return;
  const size_t pos = static_cast<size_t>(axis < 0 ? axis + rank : axis);
  // Each shape set raises its indices by its own extent (a last step read as -1 is another
  // position in a shorter sequence); a set whose extent is unknown leaves them all as given.
  std::vector<Tensor> per_set;
  for (int64_t i = 0; i < set_count(ir); ++i) {
    std::optional<Shape> shape = shape_in_set(ir, node.input(0), i);
    std::optional<Tensor> given = const_in_set(ir, node.input(1), i);
    if (!shape || pos >= shape->size() || !given) return;
    const auto* d = std::get_if<int64_t>(&(*shape)[pos]);
    if (!d) return;  // a symbolic extent: the indices cannot be resolved before the model runs
    std::vector<int64_t> set_values = int_values(*given);
    // Raised by the extent, an index below -extent would read as a valid one.
    if (std::any_of(set_values.begin(), set_values.end(), [&](int64_t v) { return v < -*d || v >= *d; })) return;
    for (int64_t& v : set_values)
      if (v < 0) v += *d;
    per_set.push_back(int_tensor(set_values, DType::INT64, given->shape()));
  }
  set_const_per_set(ir, node.input(1), std::move(per_set));
}

void correct_reduce(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  std::optional<int64_t> rank = rank_of(ir, node);
  // Axes computed at run time are no parameter to rewrite.
  if (!rank || (node.input_size() >= 2 && !node.input(1).empty() && !is_const(ir, node.input(1)))) return;
  std::vector<int64_t> axes = get_reduce_axes(ir, node);
  // Axes out of range are the node's to refuse: none of them is rewritten.
  if (std::any_of(axes.begin(), axes.end(), [&](int64_t a) { return a < -*rank || a >= *rank; })) return;
  bool modified = false;
  for (int64_t& a : axes)
    if (a < 0) {
      a += *rank;
      modified = true;
    }
  if (!modified) return;
  set_reduce_axes(ir, node, axes);
  c.line(node, "{} ({}): correct neg axes param");
}

void correct_transpose(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (!attr_of(ir, node, "perm", AttrValue::Kind::INTS, false).is_none()) return;
  std::optional<int64_t> rank = rank_of(ir, node);
  if (!rank) return;
  std::vector<int64_t> perm;
  for (int64_t d = *rank - 1; d >= 0; --d) perm.push_back(d);
  ir.set_attr(node, "perm", AttrValue(perm));
  c.line(node, "{} ({}): correct perm param");
}

// ---------------------------------------------------------------------------------------
// Slice: non-negative axes, starts and ends within [-(n+1), n] (resolved to their position
// for forward slices), and axes that keep their whole dimension taken out, one axis always
// remaining.

namespace {

// A start or end of a dimension n brought into [-(n+1), n]; resolved when slicing forward.
int64_t clamp_bound(int64_t v, int64_t n, int64_t step) {
  if (v > n) v = n;
  if (v < -(n + 1)) v = -(n + 1);
  else if (v < 0 && v > -(n + 1) && step > 0) v += n;
  return v;
}

}  // namespace

void correct_slice(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (node.input_size() < 3) return;
  std::optional<Shape> rec = ir.get_shape(node.input(0));
  std::optional<IntShape> input_shape = rec ? known_sizes(*rec) : std::nullopt;
  // No recorded sizes: no dimension to clamp against.
  if (!input_shape || input_shape->empty()) return;
  const auto r = static_cast<int64_t>(input_shape->size());
  Tensor starts_t = *ir.get_const(node.input(1), false);
  Tensor ends_t = *ir.get_const(node.input(2), false);
  Tensor axes_t = *ir.get_const_optional(node, 3);
  Tensor steps_t = *ir.get_const_optional(node, 4);
  std::vector<int64_t> starts = int_values(starts_t), ends = int_values(ends_t);
  std::vector<int64_t> axes = int_values(axes_t), steps = int_values(steps_t);
  const size_t k = axes.size();
  if (starts.size() != k || ends.size() != k || steps.size() != k) return;  // the model is invalid; leave it
  // An axis outside the data makes the model invalid: it is left alone, before any edit.
  for (int64_t a : axes)
    if (a < -r || a >= r) return;
  bool modified = false;

  auto store = [&](int pos, const char* fmt, const std::vector<int64_t>& values, const Tensor& like) {
    // A tensor already named so keeps its values: other nodes may read it.
    const std::string name = node_name_join(ir, node.input(pos) + fmt + std::to_string(c.i_n), "");
    node.set_input(pos, name);
    ir.set_const(name, int_tensor(values, like.dtype(), like.shape()));
    modified = true;
  };

  for (size_t i = 0; i < k; ++i) {
    if (axes[i] < 0) {
      axes[i] += r;
      store(3, "_0_", axes, axes_t);
    }
    const int64_t n = (*input_shape)[static_cast<size_t>(axes[i])];
    const int64_t step = steps[i];
    const int64_t start = clamp_bound(starts[i], n, step);
    if (start != starts[i]) {
      starts[i] = start;
      store(1, "_1_", starts, starts_t);
    }
    const int64_t end = clamp_bound(ends[i], n, step);
    if (end != ends[i]) {
      ends[i] = end;
      store(2, "_2_", ends, ends_t);
    }
  }

  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> group;
  for (size_t i = 0; i < k; ++i) group.emplace_back(axes[i], starts[i], ends[i], steps[i]);
  std::sort(group.begin(), group.end());
  std::vector<int64_t> axes_, starts_, ends_, steps_;
  for (const auto& [a, s, e, st] : group) {
    axes_.push_back(a);
    starts_.push_back(s);
    ends_.push_back(e);
    steps_.push_back(st);
  }
  const auto sorted = group;
  bool removed = false;
  for (const auto& [a, s, e, st] : sorted) {
    if (!(e - s == (*input_shape)[static_cast<size_t>(a)] && st == 1)) continue;
    if (axes_.size() == 1) break;
    // Take this axis's entry out of the working lists.
    for (size_t j = 0; j < axes_.size(); ++j)
      if (axes_[j] == a && starts_[j] == s && ends_[j] == e && steps_[j] == st) {
        axes_.erase(axes_.begin() + static_cast<int64_t>(j));
        starts_.erase(starts_.begin() + static_cast<int64_t>(j));
        ends_.erase(ends_.begin() + static_cast<int64_t>(j));
        steps_.erase(steps_.begin() + static_cast<int64_t>(j));
        break;
      }
    removed = true;
  }

  if (removed) {
    ir.set_const(node.input(1), int64_vector(starts_));
    ir.set_const(node.input(2), int64_vector(ends_));
    const std::pair<int, const char*> optional[] = {{3, "_axes"}, {4, "_steps"}};
    for (const auto& [pos, suffix] : optional) {
      const std::vector<int64_t>& values = pos == 3 ? axes_ : steps_;
      if (node.input_size() <= pos) node.add_input(node_name_join(ir, node.name(), suffix));
      // An omitted axes input followed by steps: position 3 gets a name of its own, so the
      // compacted axes land where the node reads them.
      if (node.input(pos).empty()) node.set_input(pos, node_name_join(ir, node.name(), suffix));
      ir.set_const(node.input(pos), int64_vector(values));
    }
  }
  if (removed || modified) c.line(node, "{} ({}): correct starts/ends/axes param");
}

// ---------------------------------------------------------------------------------------
// Split: a non-negative axis, and explicit sizes in the form of the model's opset.

void correct_split(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  std::optional<Shape> input_shape = node.input_size() ? ir.get_shape(node.input(0)) : std::nullopt;
  int64_t axis = attr_of(ir, node, "axis", AttrValue::Kind::INT).as_int();
  if (axis < 0) {
    if (!input_shape || input_shape->empty() || axis < -static_cast<int64_t>(input_shape->size())) return;
    axis += static_cast<int64_t>(input_shape->size());
    ir.set_attr(node, "axis", AttrValue(axis));
    c.line(node, "{} ({}): correct neg axis param");
  }
  if (ir.dynamic_shapes) return;
  // Sizes computed by another node are the node's own; only a Split without sizes gets them.
  if (node.input_size() >= 2 && !node.input(1).empty() && !is_const(ir, node.input(1))) return;
  if (!get_split_split(ir, node).empty()) return;
  if (!input_shape || axis < 0 || axis >= static_cast<int64_t>(input_shape->size())) return;
  const auto* d = std::get_if<int64_t>(&(*input_shape)[static_cast<size_t>(axis)]);
  const int64_t output_num = node.output_size();
  if (!d || output_num == 0) return;
  // Equal parts, the last one shorter when the length is no multiple of the count, as
  // ONNX splits such an axis; sizes that do not add up to it would make the node invalid.
  const int64_t share = (*d + output_num - 1) / output_num;
  std::vector<int64_t> split(static_cast<size_t>(output_num), share);
  split.back() = *d - share * (output_num - 1);
  if (split.back() <= 0) return;  // more outputs than the axis can fill: left as it is
  set_split_split(ir, node, split);
  c.line(node, "{} ({}): correct split param");
}

}  // namespace vexo::correct
