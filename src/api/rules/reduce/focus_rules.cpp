// Focus blocks (a space-to-depth by two written as strided Slices and a Concat) replaced by
// one selection convolution, which the NPU runs far faster than four or six Slices.
#include <algorithm>
#include <map>

#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

// The starts of phase p on the two sliced axes: kernel position (row, column).
constexpr int64_t kPhase[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

std::optional<std::vector<int64_t>> const_list(const IRGraph& ir, const NodeProto& node, size_t idx) {
  if (idx < 3 && (static_cast<int>(idx) >= node.input_size() || !ir.consts.count(node.input(static_cast<int>(idx)))))
    return std::nullopt;
  if (idx >= 3 && static_cast<int>(idx) < node.input_size() && !node.input(static_cast<int>(idx)).empty() &&
      !ir.consts.count(node.input(static_cast<int>(idx))))
    return std::nullopt;
  const std::optional<Tensor> t = ir.get_const_optional(node, idx);
  if (!t) return std::nullopt;
  return const_ints(*t);
}

// Output channel p·C + c copies input channel c at the kernel position of phase p, in the
// element type of the data `like` (a Conv takes one type for its data and weight).
Tensor selection_weight(const IRGraph& ir, const std::string& like, int64_t chan_in) {
  const size_t c_n = static_cast<size_t>(chan_in);
  std::vector<double> w(16 * c_n * c_n, 0.0);
  for (size_t p = 0; p < 4; ++p)
    for (size_t c = 0; c < c_n; ++c) {
      const size_t oc = p * c_n + c;
      w[((oc * c_n + c) * 2 + static_cast<size_t>(kPhase[p][0])) * 2 + static_cast<size_t>(kPhase[p][1])] = 1.0;
    }
  return const_like(ir, like, Tensor::Shape{4 * chan_in, chan_in, 2, 2}, w);
}

// Conv computes float16 and float32 data only (onnxruntime has no float64 Conv); and its 0/1 weight multiplies every element of a
// window, so an infinity from a constant upstream would make NaN of the elements beside it.
bool conv_type(const IRGraph& ir, const std::string& name) {
  const std::optional<DType> t = ir.get_dtype(name);
  return (t == DType::FLOAT || t == DType::FLOAT16) && no_non_finite_const_reaches(ir, name);
}

// The geometry both focus rules prove before they rewrite: a 4-D tensor, two neighbouring
// ascending sliced axes whose ends reach the axis end, steps of at least 2 dividing the
// sizes, and the Concat axis landing on the convolution's channel axis.
struct FocusGeometry {
  std::vector<int64_t> perm1;
  int64_t chan_in = 0;
};

std::optional<FocusGeometry> focus_geometry(const IntShape& in_shape, const std::vector<int64_t>& axes,
                                            const std::vector<int64_t>& ends, const std::vector<int64_t>& steps,
                                            int64_t concat_axis) {
  if (in_shape.size() != 4 || axes.size() != 2 || ends.size() != 2 || steps.size() != 2) return std::nullopt;
  const int64_t idx_first = axes[0], idx_last = axes[1];
  if (idx_first < 0 || concat_axis < 0 || idx_first + 1 != idx_last || idx_last > 3) return std::nullopt;
  for (size_t k = 0; k < 2; ++k) {
    const int64_t dim = in_shape[static_cast<size_t>(axes[k])];
    if (ends[k] < dim || steps[k] < 2 || dim % steps[k] != 0) return std::nullopt;
  }
  FocusGeometry geo;
  for (int64_t i = 0; i < 4; ++i)
    if (i != idx_first && i != idx_last) geo.perm1.push_back(i);
  geo.perm1.push_back(idx_first);
  geo.perm1.push_back(idx_last);
  if (geo.perm1[1] != concat_axis) return std::nullopt;
  geo.chan_in = in_shape[static_cast<size_t>(geo.perm1[1])];
  return geo;
}

// The selection convolution, alone (direct form) or between two Transposes.
RuleResult build_selection_conv(IRGraph& ir, const Nodes& nodes, const NodeProto& slice0, const NodeProto& concat,
                                const FocusGeometry& geo, const std::vector<int64_t>& strides, bool three_channel) {
  Graph g(ir);
  const Tensor weight = selection_weight(ir, slice0.input(0), geo.chan_in);
  OpAttrs attrs = {{"kernel_shape", std::vector<int64_t>{2, 2}}};
  if (!three_channel) attrs.push_back({"group", int64_t{1}});
  attrs.push_back({"dilations", std::vector<int64_t>{1, 1}});
  attrs.push_back({"strides", strides});
  attrs.push_back({"pads", std::vector<int64_t>{0, 0, 0, 0}});
  const bool identity = geo.perm1 == std::vector<int64_t>{0, 1, 2, 3};
  if (identity) {
    g.op("Conv", {slice0.input(0), weight}, OpOutputs::of(concat.output(0)), std::nullopt, concat.name() + "_2conv",
         attrs);
  } else {
    std::vector<int64_t> perm2(4);
    for (size_t i = 0; i < 4; ++i) perm2[static_cast<size_t>(geo.perm1[i])] = static_cast<int64_t>(i);
    const std::string tp1_out =
        g.op("Transpose", {slice0.input(0)}, {}, std::nullopt, slice0.name() + "_2tp", {{"perm", geo.perm1}}).name;
    const std::string conv_out = g.op("Conv", {tp1_out, weight}, {}, std::nullopt, concat.name() + "_2conv", attrs).name;
    g.op("Transpose", {conv_out}, OpOutputs::of(concat.output(0)), std::nullopt, std::nullopt, {{"perm", perm2}});
  }
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace

// Before:  X -> Slice(starts [0,0]) ─┐
//          X -> Slice(starts [1,0]) ─┤ (axes a, a+1; steps s; ends to the axis end)
//          X -> Slice(starts [0,1]) ─┼─> Concat(axis c) -> Y
//          X -> Slice(starts [1,1]) ─┘
// After:   X -> Conv(selection weight, 2x2, strides s) -> Y      (sliced axes last)
//          X -> Transpose -> Conv -> Transpose -> Y              (otherwise)
// The match is positional, so the rule proves the block itself.
RuleResult _p_fuse_focus_slice(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (nodes.size() != 5) return {};
  NodeProto* concat_nod = nodes[4];
  NodeProto* slice_nod0 = nodes[0];
  for (size_t k = 0; k < 4; ++k)
    if (nodes[k]->input_size() < 3 || nodes[k]->input(0) != slice_nod0->input(0)) return {};
  std::vector<int64_t> ends0, axes0, steps0;
  for (size_t idx : {size_t{2}, size_t{3}, size_t{4}}) {
    const std::optional<std::vector<int64_t>> ref = const_list(ir, *slice_nod0, idx);
    if (!ref || ref->size() != 2) return {};
    for (size_t k = 1; k < 4; ++k)
      if (const_list(ir, *nodes[k], idx) != ref) return {};
    (idx == 2 ? ends0 : idx == 3 ? axes0 : steps0) = *ref;
  }
  const int64_t concat_axis = ir.get_attr(*concat_nod, "axis").as_int();
  if (std::find(axes0.begin(), axes0.end(), concat_axis) != axes0.end()) return {};
  // Phase order: Concat input p is the output of the matched Slice starting at phase p,
  // and nothing outside the block reads a Slice.
  if (concat_nod->input_size() != 4) return {};
  std::map<std::string, NodeProto*> by_output;
  for (size_t k = 0; k < 4; ++k) by_output[nodes[k]->output(0)] = nodes[k];
  if (by_output.size() != 4) return {};
  for (int p = 0; p < 4; ++p) {
    auto it = by_output.find(concat_nod->input(p));
    if (it == by_output.end()) return {};
    const std::optional<std::vector<int64_t>> starts = const_list(ir, *it->second, 1);
    if (!starts || *starts != std::vector<int64_t>{kPhase[p][0], kPhase[p][1]}) return {};
    by_output.erase(it);
  }
  if (!chain_is_closed(ir, nodes)) return {};
  const std::optional<IntShape> slice_in_shape = known_ishape(ir, slice_nod0->input(0));
  if (!slice_in_shape) return {};
  const std::optional<FocusGeometry> geo = focus_geometry(*slice_in_shape, axes0, ends0, steps0, concat_axis);
  if (!geo) return {};
  if (!conv_type(ir, slice_nod0->input(0))) return {};

  const std::optional<IntShape> s = known_ishape(ir, concat_nod->input(0));
  const bool three_channel = s && s->size() == 4 && (*s)[1] == 3 && concat_axis == 1 &&
                             axes0 == std::vector<int64_t>{2, 3} && steps0 == std::vector<int64_t>{2, 2};
  return build_selection_conv(ir, nodes, *slice_nod0, *concat_nod, *geo, steps0, three_channel);
}

// Before:  X -> Slice(axis a, start 0) -> Slice(axis a+1, start 0) ─┐
//                                      \-> Slice(axis a+1, start 1) ─┤ (inputs 0, 2)
//          X -> Slice(axis a, start 1) -> Slice(axis a+1, start 0) ─┼─> Concat -> Y
//                                      \-> Slice(axis a+1, start 1) ─┘ (inputs 1, 3)
// After:   X -> Conv(selection weight, 2x2, strides 2) -> Y   (or between two Transposes)
RuleResult _p_fuse_focus_slice2(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  if (nodes.size() != 7) return {};
  NodeProto* concat_node = nodes.back();
  NodeProto* slice0 = nodes[0];
  NodeProto* slice1 = nullptr;
  for (size_t k = 1; k < nodes.size() && !slice1; ++k)
    if (nodes[k]->op_type() == "Slice" && nodes[k]->input(0) == slice0->input(0)) slice1 = nodes[k];
  if (!slice1 || concat_node->input_size() != 4) return {};
  NodeProto* roles[6] = {slice0, slice1, nullptr, nullptr, nullptr, nullptr};
  // Concat input i and the first-level Slice its producer must read, per role 2..5.
  const int concat_in[4] = {0, 2, 1, 3};
  for (int r = 0; r < 4; ++r) {
    const NodeProto* level1 = r < 2 ? slice0 : slice1;
    for (size_t k = 1; k + 1 < nodes.size(); ++k)
      if (nodes[k]->output(0) == concat_node->input(concat_in[r]) && nodes[k]->input(0) == level1->output(0))
        roles[r + 2] = nodes[k];
    if (!roles[r + 2]) return {};
  }
  // The six roles are exactly the six matched Slices.
  for (size_t k = 0; k + 1 < nodes.size(); ++k)
    if (std::find(std::begin(roles), std::end(roles), nodes[k]) == std::end(roles)) return {};
  if (!chain_is_closed(ir, nodes)) return {};
  const std::optional<IntShape> slice_in_shape = known_ishape(ir, slice0->input(0));
  if (!slice_in_shape) return {};

  std::vector<int64_t> starts, ends, axes, steps;
  for (size_t idx = 1; idx <= 4; ++idx)
    for (NodeProto* s : roles) {
      const std::optional<std::vector<int64_t>> v = s->input_size() < 3 ? std::nullopt : const_list(ir, *s, idx);
      if (!v || v->size() != 1) return {};
      (idx == 1 ? starts : idx == 2 ? ends : idx == 3 ? axes : steps).push_back((*v)[0]);
    }
  const int64_t idx_first = axes[0], idx_last = axes[5];
  if (starts != std::vector<int64_t>{0, 1, 0, 1, 0, 1}) return {};
  if (axes != std::vector<int64_t>{idx_first, idx_first, idx_last, idx_last, idx_last, idx_last}) return {};
  if (steps != std::vector<int64_t>(6, 2)) return {};
  const int64_t concat_axis = ir.get_attr(*concat_node, "axis").as_int();
  if (concat_axis == idx_first || concat_axis == idx_last) return {};
  // Each level's ends must reach the end of its own axis.
  const int64_t end_first = std::min(ends[0], ends[1]);
  const int64_t end_last = *std::min_element(ends.begin() + 2, ends.end());
  const std::optional<FocusGeometry> geo =
      focus_geometry(*slice_in_shape, {idx_first, idx_last}, {end_first, end_last}, {2, 2}, concat_axis);
  if (!geo) return {};
  if (!conv_type(ir, slice0->input(0))) return {};
  return build_selection_conv(ir, nodes, *slice0, *concat_node, *geo, {2, 2}, false);
}

}  // namespace vexo::rules_reduce
