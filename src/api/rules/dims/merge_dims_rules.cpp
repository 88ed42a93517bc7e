// A Split or Concat of five or more dimensions as a 4-D one: the run of dimensions holding the
// axis merges into one, and where the parts would interleave on the merged dimension a Gather
// reorders it.
#include <algorithm>
#include <map>
#include <numeric>

#include "api/node_kit/node_kit.h"
#include "api/rules/dims/dims_rules.h"
#include "api/vexo_utils/gather_split.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

// Before:  X[1, 2, 3, 4, 5] -> Split(axis 2, [1, 2]) -> A[1, 2, 1, 4, 5], B[1, 2, 2, 4, 5]
// After:   X -> Reshape[1, 2, 12, 5] -> Split(axis 2, [4, 8]) -> Reshape -> A, Reshape -> B
// Concat the other way round; a Gather before or after the middle Reshape where needed.
RuleResult _p_merge_dims_and_convert_ND_to_4D(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto& nod = *nodes[0];
  const bool is_split = nod.op_type() == "Split";
  if (nod.input_size() < 1) return {};
  // The new Split takes constant sizes: computed ones would lose their reader.
  if (is_split && computed_input(ir, nod, 1)) return {};
  std::vector<IntShape> in_shapes, out_shapes;
  for (int i = 0; i < (is_split ? 1 : nod.input_size()); ++i) {
    const std::optional<IntShape> s = known_ishape(ir, nod.input(i));
    if (!s || s->size() < 5) return {};
    in_shapes.push_back(*s);
  }
  for (const std::string& o : nod.output()) {
    const std::optional<IntShape> s = known_ishape(ir, o);
    if (!s || s->size() < 5) return {};
    out_shapes.push_back(*s);
  }
  // A Reshape reads a 0 in its target as "keep this size": an empty part stays where it is.
  if (touches_empty(ir, nod)) return {};
  const IntShape refer_shape = is_split ? in_shapes[0] : out_shapes[0];
  const auto rank = static_cast<int64_t>(refer_shape.size());
  int64_t axis = ir.get_attr(nod, "axis").as_int();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  // The part sizes along the axis: the output extents of a Split (whether its sizes are an
  // input, an attribute or an equal split), the input extents of a Concat.
  std::vector<int64_t> chunk_size;
  for (const IntShape& s : is_split ? out_shapes : in_shapes) {
    if (static_cast<int64_t>(s.size()) != rank) return {};
    chunk_size.push_back(s[static_cast<size_t>(axis)]);
  }
  if (std::accumulate(chunk_size.begin(), chunk_size.end(), int64_t{0}) != refer_shape[static_cast<size_t>(axis)])
    return {};

  const int64_t merge_ndim = rank - 3;
  std::vector<int64_t> candidates;
  for (int64_t s = 0; s < 4; ++s)
    if (s <= axis && axis < s + merge_ndim) candidates.push_back(s);
  if (candidates.empty()) return {};
  const int64_t new_axis = std::find(candidates.begin(), candidates.end(), axis) != candidates.end() ? axis
                                                                                                    : candidates[0];
  IntShape new_shape(refer_shape.begin(), refer_shape.begin() + new_axis);
  int64_t merged = 1, prod_other_dim = 1;
  for (int64_t k = new_axis; k < new_axis + merge_ndim; ++k) {
    merged *= refer_shape[static_cast<size_t>(k)];
    if (k != axis) prod_other_dim *= refer_shape[static_cast<size_t>(k)];
  }
  new_shape.push_back(merged);
  new_shape.insert(new_shape.end(), refer_shape.begin() + new_axis + merge_ndim, refer_shape.end());
  const GatherPlan plan = gen_gather_for_change_split_shape(refer_shape, new_shape, axis, new_axis, chunk_size,
                                                            nod.op_type());
  if (!plan.axis || !plan.indices) return {};
  const std::vector<int64_t>& gather_index = *plan.indices;
  const bool need_gather = !std::is_sorted(gather_index.begin(), gather_index.end());
  const bool gather_before = plan.before.value_or(false);
  std::vector<int64_t> new_chunk_size;
  for (int64_t c : chunk_size) new_chunk_size.push_back(c * prod_other_dim);

  Graph g(ir);
  const OpAttrs gather_attrs = {{"axis", AttrValue(*plan.axis)}};
  if (is_split) {
    std::vector<std::optional<std::string>> new_split_out_names;
    for (const std::string& o : nod.output()) new_split_out_names.emplace_back(node_name_join(ir, o, "_rs"));
    std::string last_t = nod.input(0);
    if (gather_before && need_gather)
      last_t = g.op("Gather", {last_t, gather_index}, {}, std::nullopt, std::nullopt, gather_attrs).name;
    last_t = g.op("Reshape", {last_t, new_shape}).name;
    if (!gather_before && need_gather)
      last_t = g.op("Gather", {last_t, gather_index}, {}, std::nullopt, std::nullopt, gather_attrs).name;
    OpAttrs split_attrs = {{"axis", AttrValue(new_axis)}};
    std::vector<OpInput> split_in = {last_t};
    if (ir.opset >= 13) split_in.emplace_back(new_chunk_size);
    else split_attrs.emplace_back("split", AttrValue(new_chunk_size));
    g.op("Split", split_in, OpOutputs::of(new_split_out_names), std::nullopt, nod.name() + "_to4D", split_attrs);
    for (int k = 0; k < nod.output_size(); ++k)
      g.op("Reshape", {*new_split_out_names[static_cast<size_t>(k)], out_shapes[static_cast<size_t>(k)]},
           OpOutputs::of(nod.output(k)));
  } else {
    std::vector<OpInput> concat_in;
    // A part read twice is reshaped once: its view's name is written by one node only.
    std::map<std::string, std::string> viewed;
    for (int i = 0; i < nod.input_size(); ++i) {
      if (const auto done = viewed.find(nod.input(i)); done != viewed.end()) {
        concat_in.emplace_back(done->second);
        continue;
      }
      IntShape s = new_shape;
      s[static_cast<size_t>(new_axis)] = new_chunk_size[static_cast<size_t>(i)];
      const std::string rs = node_name_join(ir, nod.input(i), "_rs");
      g.op("Reshape", {nod.input(i), s}, OpOutputs::of(rs));
      viewed[nod.input(i)] = rs;
      concat_in.emplace_back(rs);
    }
    std::string last_t =
        g.op("Concat", concat_in, {}, std::nullopt, nod.name() + "_to4D", {{"axis", AttrValue(new_axis)}}).name;
    if (gather_before && need_gather)
      last_t = g.op("Gather", {last_t, gather_index}, {}, std::nullopt, std::nullopt, gather_attrs).name;
    if (!gather_before && need_gather) {
      last_t = g.op("Reshape", {last_t, out_shapes[0]}).name;
      g.op("Gather", {last_t, gather_index}, OpOutputs::of(nod.output(0)), std::nullopt, std::nullopt, gather_attrs);
    } else {
      g.op("Reshape", {last_t, out_shapes[0]}, OpOutputs::of(nod.output(0)));
    }
  }

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
