// Slices merged: a Slice of a Slice into one, parallel Slices of one tensor into a Split.
#include <algorithm>
#include <limits>

#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

// The four parameter lists of a Slice, all constants (axes and steps may take the defaults).
struct SliceParams {
  std::vector<int64_t> starts, ends, axes, steps;
};

std::optional<SliceParams> slice_params(const IRGraph& ir, const NodeProto& s) {
  if (s.input_size() < 3) return std::nullopt;
  const std::optional<Tensor> starts = ir.get_const(s.input(1));
  const std::optional<Tensor> ends = ir.get_const(s.input(2));
  // A present optional input that is no constant gives no value, an absent one the default.
  for (int idx : {3, 4})
    if (s.input_size() > idx && !s.input(idx).empty() && !ir.consts.count(s.input(idx))) return std::nullopt;
  const std::optional<Tensor> axes = ir.get_const_optional(s, 3);
  const std::optional<Tensor> steps = ir.get_const_optional(s, 4);
  if (!starts || !ends || !axes || !steps) return std::nullopt;
  SliceParams p{const_ints(*starts), const_ints(*ends), const_ints(*axes), const_ints(*steps)};
  const size_t n = p.starts.size();
  if (p.ends.size() != n || p.axes.size() != n || p.steps.size() != n) return std::nullopt;
  return p;
}

}  // namespace

// Before:  X -> Slice(s0, e0, a0, p0) -> Slice(s1, e1, a1, p1) -> Y
// After:   X -> Slice(merged) -> Y
// On a shared axis (steps 1 only) the second Slice's window moves by the first's start and
// is clamped to the first's end, itself clamped to the axis; added axes are taken as given.
RuleResult _p_fuse_two_slice(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* slice0 = nodes[0];
  NodeProto* slice1 = nodes[1];
  if (slice1->input(0) != slice0->output(0)) return {};
  const std::optional<SliceParams> p0 = slice_params(ir, *slice0);
  if (!p0) return {};
  const std::optional<SliceParams> p1 = slice_params(ir, *slice1);
  if (!p1) return {};
  std::vector<int64_t> starts_0 = p0->starts, ends_0 = p0->ends, axes_0 = p0->axes, steps_0 = p0->steps;
  // Axes compare as stored; a negative one could name a dimension twice.
  for (int64_t a : axes_0)
    if (a < 0) return {};
  for (int64_t a : p1->axes)
    if (a < 0) return {};
  const std::optional<IntShape> i_shape = known_ishape(ir, slice0->input(0));

  for (size_t i1 = 0; i1 < p1->axes.size(); ++i1) {
    const int64_t axis = p1->axes[i1];
    auto it = std::find(axes_0.begin(), axes_0.end(), axis);
    if (it != axes_0.end()) {
      const size_t i0 = static_cast<size_t>(it - axes_0.begin());
      if (steps_0[i0] != p1->steps[i1] || steps_0[i0] != 1) return {};
      const int64_t start = starts_0[i0];
      if (start < 0 || p1->starts[i1] < 0 || p1->ends[i1] < 0 || ends_0[i0] < 0) return {};
      int64_t end0 = ends_0[i0];
      if (i_shape && axis < static_cast<int64_t>(i_shape->size()))
        end0 = std::min(end0, (*i_shape)[static_cast<size_t>(axis)]);
      // The first Slice's output on this axis is [start, end0); windows past it clamp there.
      const int64_t extent = std::max<int64_t>(end0 - start, 0);
      starts_0[i0] = start + std::min(p1->starts[i1], extent);
      ends_0[i0] = start + std::min(p1->ends[i1], extent);
    } else {
      const auto idx = static_cast<std::ptrdiff_t>(std::count_if(axes_0.begin(), axes_0.end(), [&](int64_t a) {
        return a < axis;
      }));
      axes_0.insert(axes_0.begin() + idx, axis);
      starts_0.insert(starts_0.begin() + idx, p1->starts[i1]);
      ends_0.insert(ends_0.begin() + idx, p1->ends[i1]);
      steps_0.insert(steps_0.begin() + idx, p1->steps[i1]);
    }
  }
  if (axes_0.size() > 1) {
    const std::optional<IntShape> o_shape = known_ishape(ir, slice1->output(0));
    if (!i_shape || !o_shape) return {};
    remove_slice_invalid_param(&starts_0, &ends_0, axes_0, &steps_0, *i_shape, *o_shape);
  }

  // Inputs absent, or present with an empty name, get constants of their own; shared
  // constants are copied before they change.
  const std::vector<int64_t>* values[4] = {&starts_0, &ends_0, &axes_0, &steps_0};
  const char* suffixes[4] = {"_starts", "_ends", "_axes", "_steps"};
  for (int idx = 1; idx <= 4; ++idx) {
    const std::vector<int64_t>& v = *values[idx - 1];
    std::string name;
    if (slice0->input_size() <= idx || slice0->input(idx).empty()) {
      while (slice0->input_size() <= idx) slice0->add_input("");
      name = new_const_name(ir, slice0->name(), suffixes[idx - 1]);
      slice0->set_input(idx, name);
    } else {
      // One constant read at two inputs of the Slice (starts and steps, say) keeps its
      // values for the other input.
      bool read_twice = false;
      for (int k = 1; k < slice0->input_size(); ++k) read_twice |= k != idx && slice0->input(k) == slice0->input(idx);
      if (read_twice) {
        name = new_const_name(ir, slice0->input(idx), suffixes[idx - 1]);
        slice0->set_input(idx, name);
      } else {
        name = rewrite_const_input(ir, *slice0, static_cast<size_t>(idx), suffixes[idx - 1], quant_tab);
      }
    }
    ir.set_const(name, Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v));
  }
  slice0->set_output(0, slice1->output(0));
  RuleResult res;
  res.nodes_rm = {slice1};
  return res;
}

namespace {

struct SliceRecord {
  int64_t start;
  int64_t end;
  NodeProto* node;
};

// The longest chain of non-overlapping records (sorted by start) whose first starts at
// `start` or later; among equally long chains the lexicographically smallest positions.
// The best chain behind a record depends on that record alone, so each is found once, from
// the back: a depth-first search over the chains grows exponentially with overlapping
// windows (a sliding window cut into Slices). The records that may follow one are those
// starting at its end or later, a suffix of the list, so the best of each suffix is kept as
// the walk goes and a tensor cut into thousands of Slices is not searched pair by pair.
std::vector<size_t> find_max_length_gourp(const std::vector<SliceRecord>& candidate, int64_t start) {
  constexpr size_t none = static_cast<size_t>(-1);
  const size_t n = candidate.size();
  std::vector<size_t> length(n, 1), next(n, none);
  // best_from[k]: the record of [k, n) with the longest chain behind it, the first of equals.
  std::vector<size_t> best_from(n + 1, none);
  for (size_t i = n; i-- > 0;) {
    // Past i, since every record up to i starts before i's end.
    const auto from = static_cast<size_t>(
        std::lower_bound(candidate.begin(), candidate.end(), candidate[i].end,
                         [](const SliceRecord& r, int64_t v) { return r.start < v; }) -
        candidate.begin());
    if (from < n) {
      next[i] = best_from[from];
      length[i] = length[next[i]] + 1;
    }
    best_from[i] = best_from[i + 1] != none && length[best_from[i + 1]] > length[i] ? best_from[i + 1] : i;
  }
  size_t first = none;
  for (size_t i = 0; i < n; ++i)
    if (candidate[i].start >= start && (first == none || length[i] > length[first])) first = i;
  std::vector<size_t> best;
  for (size_t i = first; i != none; i = next[i]) best.push_back(i);
  return best;
}

}  // namespace

// Before:  X -> Slice[a0, b0) -> Y0,  X -> Slice[a1, b1) -> Y1, ...   (one axis, step 1)
// After:   X -> Split(..., Y0, filler, Y1, ...)    one Split per non-overlapping group
RuleResult _p_replace_parallel_slice_by_split(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* slice_0 = nodes[0];
  // The attribute form of old opsets has no starts input and is declined.
  if (slice_0->input_size() < 3) return {};
  for (int idx : {3, 4})
    if (slice_0->input_size() > idx && !slice_0->input(idx).empty() && !ir.consts.count(slice_0->input(idx))) return {};
  const std::optional<Tensor> axes_c = ir.get_const_optional(*slice_0, 3);
  const std::optional<Tensor> steps_c = ir.get_const_optional(*slice_0, 4);
  if (!axes_c || !steps_c) return {};
  std::vector<int64_t> axes_0 = const_ints(*axes_c), steps_0 = const_ints(*steps_c);
  if (axes_0.size() > 1) {
    const std::optional<IntShape> in_s = known_ishape(ir, slice_0->input(0));
    const std::optional<IntShape> out_s = known_ishape(ir, slice_0->output(0));
    if (!in_s || !out_s) return {};
    remove_slice_invalid_param(nullptr, nullptr, axes_0, &steps_0, *in_s, *out_s);
  }
  if (axes_0.size() != 1 || steps_0.size() != 1 || steps_0[0] != 1) return {};
  const std::string inp = slice_0->input(0);
  const std::optional<IntShape> input_shape = known_ishape(ir, inp);
  if (!input_shape) return {};
  const auto rank = static_cast<int64_t>(input_shape->size());
  const int64_t axis = axes_0[0];
  if (axis < -rank || axis >= rank) return {};
  const int64_t extent = (*input_shape)[static_cast<size_t>(axis < 0 ? axis + rank : axis)];

  std::vector<SliceRecord> slices;
  const std::vector<NodeProto*> readers = ir.next_nodes(inp);
  for (NodeProto* nod : readers) {
    if (!nod || nod->op_type() != slice_0->op_type() || nod->input(0) != inp) continue;
    const std::optional<SliceParams> p = slice_params(ir, *nod);
    if (!p || p->axes.empty()) continue;
    SliceParams q = *p;
    if (q.axes.size() > 1) {
      const std::optional<IntShape> in_s = known_ishape(ir, nod->input(0));
      const std::optional<IntShape> out_s = known_ishape(ir, nod->output(0));
      if (!in_s || !out_s) continue;
      remove_slice_invalid_param(&q.starts, &q.ends, q.axes, &q.steps, *in_s, *out_s);
    }
    if (q.axes != axes_0 || q.steps != steps_0) continue;
    // Counted from the end, then clamped to the axis, as the Slice itself reads them.
    auto norm = [extent](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + extent : v, 0, extent); };
    const int64_t start = norm(q.starts[0]), end = norm(q.ends[0]);
    if (start >= end) continue;
    slices.push_back({start, end, nod});
  }
  if (slices.size() < 2) return {};
  std::stable_sort(slices.begin(), slices.end(), [](const SliceRecord& a, const SliceRecord& b) {
    return a.start < b.start;
  });

  std::vector<std::vector<SliceRecord>> group_slices;
  while (!slices.empty()) {
    const std::vector<size_t> indexs = find_max_length_gourp(slices, slices[0].start);
    // The groups never grow longer: once the longest left is one Slice, every Slice left
    // stays as it is. Searched one by one, Slices that all overlap (prefixes of one tensor)
    // cost their number squared at each of them, the graph's Slices cubed.
    if (indexs.size() < 2) break;
    std::vector<SliceRecord> group;
    for (size_t i : indexs) group.push_back(slices[i]);
    group_slices.push_back(group);
    for (auto it = indexs.rbegin(); it != indexs.rend(); ++it) slices.erase(slices.begin() + static_cast<std::ptrdiff_t>(*it));
  }

  RuleResult res;
  for (size_t g = 0; g < group_slices.size(); ++g) {
    const std::vector<SliceRecord>& group = group_slices[g];
    if (group.size() < 2) continue;
    const std::string op_name = node_name_join(ir, slice_0->name(), g == 0 ? "_2sp" : "_2sp" + std::to_string(g));
    std::vector<int64_t> split_point = {0};
    std::vector<std::string> out_names;
    auto filler = [&] { out_names.push_back(oper_name_join(ir, op_name, "_invalid" + std::to_string(out_names.size()))); };
    for (const SliceRecord& r : group) {
      if (r.start != split_point.back()) {
        split_point.push_back(r.start);
        filler();
      }
      split_point.push_back(r.end);
      out_names.push_back(r.node->output(0));
    }
    if (split_point.back() != extent) {
      split_point.push_back(extent);
      filler();
    }
    std::vector<int64_t> splits_length;
    for (size_t n = 0; n + 1 < split_point.size(); ++n) splits_length.push_back(split_point[n + 1] - split_point[n]);
    res.nodes_add.push_back(std::make_unique<NodeProto>(make_node_split(ir, {inp}, out_names, axis, splits_length, op_name)));
    for (const SliceRecord& r : group) res.nodes_rm.push_back(r.node);
  }
  return res;
}

}  // namespace vexo::rules_reduce
