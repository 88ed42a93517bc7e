// Split, Concat and Slice nodes that undo each other: parts glued back, Splits of Splits,
// Concats cut straight back into their pieces. Each leftover would be a copy on the NPU.
#include <algorithm>
#include <map>
#include <numeric>

#include "api/model_net/graph_edit_readers.h"
#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

std::vector<std::string> output_names(const NodeProto& node) { return {node.output().begin(), node.output().end()}; }

Tensor int64_vector(const std::vector<int64_t>& v) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v);
}

// Extent of each input of `concat` along `axis` (negative counts from the end); nullopt
// when a shape is unknown or too short.
std::optional<std::vector<int64_t>> concat_input_sizes(const IRGraph& ir, const NodeProto& concat, int64_t axis) {
  std::vector<int64_t> sizes;
  for (const std::string& in : concat.input()) {
    const std::optional<IntShape> shape = known_ishape(ir, in);
    if (!shape) return std::nullopt;
    const int64_t rank = static_cast<int64_t>(shape->size());
    const int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank) return std::nullopt;
    sizes.push_back((*shape)[static_cast<size_t>(a)]);
  }
  return sizes;
}

// Input `idx` of `node` as a constant, or its ONNX default when it is left out; nullopt
// when a node computes it (get_const_optional would give the default then too).
std::optional<Tensor> const_input(const IRGraph& ir, const NodeProto& node, size_t idx) {
  if (idx < static_cast<size_t>(node.input_size()) && !node.input(static_cast<int>(idx)).empty())
    return ir.get_const(node.input(static_cast<int>(idx)));
  return ir.get_const_optional(node, idx);
}

std::optional<std::vector<int64_t>> const_input_ints(const IRGraph& ir, const NodeProto& node, size_t idx) {
  const std::optional<Tensor> t = const_input(ir, node, idx);
  if (!t) return std::nullopt;
  return const_ints(*t);
}

}  // namespace

// Before:  X -> Split(axis, [.., s_i, .., s_j, ..]) -> p_i .. p_j -> Concat(axis, [.., p_i .. p_j, ..])
// After:   X -> Split(axis, [.., s_i + .. + s_j, ..]) -> joined -> Concat(axis, [.., joined, ..])
//          (no Split when the run is every part, no Concat when it is every input)
RuleResult _p_fuse_split_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* split = nodes[0];
  if (split->input_size() < 2) return {};
  const std::optional<Tensor> sizes = const_input(ir, *split, 1);
  if (!sizes) return {};
  const std::vector<int64_t> split_length = const_ints(*sizes);
  const int64_t axis = ir.get_attr(*split, "axis").as_int();
  const std::vector<std::string> split_out = output_names(*split);
  if (split_length.size() != split_out.size()) return {};

  for (NodeProto* concat : ir.next_nodes(*split)) {
    if (concat->op_type() != "Concat" || ir.get_attr(*concat, "axis").as_int() != axis) continue;
    std::vector<std::vector<std::string>> in_from_split_groups;
    std::vector<std::string> part_in;
    for (const std::string& in : concat->input()) {
      // A part the Concat reads twice would be joined once and found at both places.
      const bool qualifies = std::find(split_out.begin(), split_out.end(), in) != split_out.end() &&
                             !is_model_output(ir, in) && ir.next_nodes(in).size() == 1 &&
                             std::count(concat->input().begin(), concat->input().end(), in) == 1;
      if (qualifies) {
        part_in.push_back(in);
      } else if (!part_in.empty()) {
        in_from_split_groups.push_back(std::move(part_in));
        part_in.clear();
      }
    }
    if (!part_in.empty()) in_from_split_groups.push_back(std::move(part_in));

    for (const std::vector<std::string>& group : in_from_split_groups) {
      std::vector<size_t> part_idx;
      for (const std::string& name : group)
        for (size_t k = 0; k < split_out.size(); ++k)
          if (split_out[k] == name) part_idx.push_back(k);
      if (part_idx.size() < 2) continue;
      bool consecutive_run = true;
      for (size_t k = 0; k < part_idx.size(); ++k) consecutive_run &= part_idx[k] == part_idx[0] + k;
      if (!consecutive_run) continue;

      RuleResult res;
      res.nodes_rm = {split, concat};
      Graph g(ir);
      const bool whole_concat = static_cast<int>(group.size()) == concat->input_size();
      std::unique_ptr<NodeProto> new_split;
      std::string new_concat_in;
      if (group.size() == split_out.size()) {
        new_concat_in = split->input(0);
      } else if (whole_concat) {
        // The joined part is the Concat's result: under its name the readers need no
        // rewiring, which the placement of the new Split would not see.
        new_concat_in = concat->output(0);
      } else {
        new_concat_in = oper_name_join(ir, split->name(), "_mr_concat", &split_out);
      }
      if (group.size() != split_out.size()) {
        const size_t start = part_idx.front(), end = part_idx.back();
        std::vector<int64_t> new_sp_length(split_length.begin(), split_length.begin() + static_cast<long>(start));
        new_sp_length.push_back(std::accumulate(split_length.begin() + static_cast<long>(start),
                                                split_length.begin() + static_cast<long>(end) + 1, int64_t{0}));
        new_sp_length.insert(new_sp_length.end(), split_length.begin() + static_cast<long>(end) + 1,
                             split_length.end());
        const std::string sizes_name = rewrite_const_input(ir, *split, 1, "_split", quant_tab);
        ir.set_const(sizes_name, int64_vector(new_sp_length));
        new_split = std::make_unique<NodeProto>(*split);
        new_split->clear_output();
        for (size_t k = 0; k < start; ++k) new_split->add_output(split_out[k]);
        new_split->add_output(new_concat_in);
        for (size_t k = end + 1; k < split_out.size(); ++k) new_split->add_output(split_out[k]);
      }

      if (whole_concat && new_concat_in != concat->output(0)) {
        const std::string concat_out = concat->output(0);
        rewire_readers(ir, ir.next_nodes(concat_out), concat_out, new_concat_in);
        if (is_model_output(ir, concat_out))
          g.op("Identity", {new_concat_in}, OpOutputs::of(std::vector<std::optional<std::string>>(
                                                concat->output().begin(), concat->output().end())));
      } else if (!whole_concat) {
        std::vector<int> concat_in_idx;
        for (int k = 0; k < concat->input_size(); ++k)
          if (std::find(group.begin(), group.end(), concat->input(k)) != group.end()) concat_in_idx.push_back(k);
        const int start = concat_in_idx.front(), end = concat_in_idx.back();
        auto new_concat = std::make_unique<NodeProto>(*concat);
        new_concat->clear_input();
        for (int k = 0; k < start; ++k) new_concat->add_input(concat->input(k));
        new_concat->add_input(new_concat_in);
        for (int k = end + 1; k < concat->input_size(); ++k) new_concat->add_input(concat->input(k));
        res.nodes_add.push_back(std::move(new_concat));
      }
      // After the new Concat: a Split of a graph input has no producer to follow and is
      // placed in front of its first reader, which must be the new Concat already in place,
      // not a part's other reader behind the Concat's own readers.
      if (new_split) res.nodes_add.push_back(std::move(new_split));
      for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
      return res;
    }
  }
  return {};
}

// Before:  X -> Split(axis) -> each part -> Transpose(p_i) -> Y_i
// After:   X -> Transpose(p) -> Split(axis') -> Y_i, or -> Transpose(p^-1 . p_i) -> Y_i
// with p the most common p_i and axis' the position of axis in p. In no table.
RuleResult _p_remove_transpose_after_split(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* split = nodes[0];
  int64_t axis = ir.get_attr(*split, "axis").as_int();
  Nodes next;
  for (const std::string& out : split->output()) {
    const std::vector<NodeProto*>& readers = ir.next_nodes(out);
    if (readers.size() != 1) return {};
    // A part the model gives out would come out transposed.
    if (is_model_output(ir, out)) return {};
    next.push_back(readers[0]);
  }
  std::vector<std::vector<int64_t>> perms;
  Nodes transposes;
  std::vector<size_t> ranks;
  for (NodeProto* nod : next) {
    if (nod->op_type() != "Transpose") return {};
    const std::optional<Shape> i_shape = known_shape(ir, nod->input(0));
    const std::optional<Shape> o_shape = known_shape(ir, nod->output(0));
    if (!i_shape || !o_shape) return {};
    if (i_shape->size() == 4 && o_shape->size() != 4) return {};
    ranks.push_back(i_shape->size());
    perms.push_back(attr_ints(ir, *nod, "perm"));
    transposes.push_back(nod);
  }
  if (transposes.empty()) return {};

  auto _find_most_common = [](const std::vector<std::vector<int64_t>>& lst) {
    std::vector<std::pair<std::vector<int64_t>, int64_t>> counts;  // in first-seen order
    for (const auto& p : lst) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == p; });
      if (it == counts.end()) counts.emplace_back(p, 1);
      else ++it->second;
    }
    std::pair<std::vector<int64_t>, int64_t> best{{}, 0};
    for (const auto& c : counts)
      if (c.second > best.second) best = c;
    return best;
  };
  const std::vector<int64_t> perm = _find_most_common(perms).first;
  const int64_t rank = static_cast<int64_t>(perm.size());
  // Every permutation and part must be of the same rank, or the compositions below run off it.
  for (size_t r : ranks)
    if (static_cast<int64_t>(r) != rank) return {};
  for (const auto& p : perms)
    if (!is_perm_of(p, static_cast<size_t>(rank))) return {};
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return {};
  // Nothing to move above the Split (the Transposes a firing leaves on model outputs are
  // such): firing would only add another Transpose, again at every pass.
  bool identity = true;
  for (int64_t k = 0; k < rank; ++k) identity = identity && perm[static_cast<size_t>(k)] == k;
  if (identity) return {};

  const std::string in_name = split->input(0);
  std::vector<int64_t> perm_inv(static_cast<size_t>(rank));
  for (int64_t j = 0; j < rank; ++j) perm_inv[static_cast<size_t>(perm[static_cast<size_t>(j)])] = j;
  RuleResult res;
  for (size_t i = 0; i < transposes.size(); ++i) {
    NodeProto* nod = transposes[i];
    if (perms[i] == perm && !is_model_output(ir, nod->output(0))) {
      split->set_output(static_cast<int>(i), nod->output(0));
      res.nodes_rm.push_back(nod);
      continue;
    }
    std::vector<int64_t> perm_new;
    for (int64_t p : perms[i]) perm_new.push_back(perm_inv[static_cast<size_t>(p)]);
    ir.set_attr(*nod, "perm", AttrValue(perm_new));
    const Shape i_shape = *ir.get_shape(nod->input(0));
    Shape i_shape_new;
    for (int64_t j = 0; j < rank; ++j) i_shape_new.push_back(i_shape[static_cast<size_t>(perm[static_cast<size_t>(j)])]);
    ir.set_shape(nod->input(0), i_shape_new);
  }
  const std::string new_in = oper_name_join(ir, in_name, "_after_tp_" + split->name());
  split->set_input(0, new_in);
  const int64_t new_axis = std::find(perm.begin(), perm.end(), axis) - perm.begin();
  ir.set_attr(*split, "axis", AttrValue(new_axis));
  Graph g(ir);
  g.op("Transpose", {in_name}, OpOutputs::of(new_in), std::nullopt, split->name() + "_tp" + std::to_string(rank),
       {{"perm", perm}});
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> Split(axis, [.., s_k, ..]) -> b -> Split(axis, [t_0, .., t_m]) -> d_0 .. d_m
// After:   X -> Split(axis, [.., t_0, .., t_m, ..]) -> .., d_0 .. d_m, ..
RuleResult _p_fuse_split_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* split_0 = nodes[0];
  const int64_t axis = ir.get_attr(*split_0, "axis").as_int();
  if (split_0->input_size() < 2) return {};
  for (NodeProto* split_1 : ir.next_nodes(*split_0)) {
    if (split_1->op_type() != "Split") continue;
    if (ir.get_attr(*split_1, "axis").as_int() != axis) continue;
    if (split_1->input_size() < 2) continue;
    const bool only_used_by_split = !is_model_output(ir, split_1->input(0)) && ir.next_nodes(split_1->input(0)).size() == 1;
    if (!only_used_by_split) continue;
    int out_idx = -1;
    for (int k = 0; k < split_0->output_size() && out_idx < 0; ++k)
      for (const std::string& in : split_1->input())
        if (in == split_0->output(k)) { out_idx = k; break; }
    if (out_idx < 0) continue;
    const std::optional<std::vector<int64_t>> split_0_length = const_input_ints(ir, *split_0, 1);
    const std::optional<std::vector<int64_t>> split_1_length = const_input_ints(ir, *split_1, 1);
    if (!split_0_length || !split_1_length) continue;
    if (static_cast<int>(split_0_length->size()) != split_0->output_size()) continue;

    const auto at = split_0_length->begin() + out_idx;
    std::vector<int64_t> new_split_0_length(split_0_length->begin(), at);
    new_split_0_length.insert(new_split_0_length.end(), split_1_length->begin(), split_1_length->end());
    new_split_0_length.insert(new_split_0_length.end(), at + 1, split_0_length->end());
    const std::string sizes_name = rewrite_const_input(ir, *split_0, 1, "_split", quant_tab);
    auto new_split = std::make_unique<NodeProto>(*split_0);
    new_split->clear_output();
    for (int k = 0; k < out_idx; ++k) new_split->add_output(split_0->output(k));
    for (const std::string& o : split_1->output()) new_split->add_output(o);
    for (int k = out_idx + 1; k < split_0->output_size(); ++k) new_split->add_output(split_0->output(k));
    ir.set_const(sizes_name, int64_vector(new_split_0_length));
    RuleResult res;
    res.nodes_rm = {split_0, split_1};
    res.nodes_add.push_back(std::move(new_split));
    return res;
  }
  return {};
}

// Before:  a, b, c -> Concat(axis) -> Split(axis, [|a|, |b|, |c|]) -> p, q, r
// After:   readers of p, q, r read a, b, c
RuleResult _p_remove_concat_split(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* concat = nodes[0];
  NodeProto* split = nodes[1];
  for (const std::string& out : split->output())
    if (is_model_output(ir, out)) return {};
  const int64_t axis_0 = ir.get_attr(*concat, "axis").as_int();
  const int64_t axis_1 = ir.get_attr(*split, "axis").as_int();
  if (axis_0 != axis_1) return {};
  if (concat->input_size() != split->output_size()) return {};
  // Sizes computed by a node are unknown here, not equal parts.
  if (split->input_size() > 1 && !split->input(1).empty() && !ir.get_const(split->input(1))) return {};
  const std::optional<std::vector<int64_t>> split_0 = concat_input_sizes(ir, *concat, axis_0);
  if (!split_0) return {};
  const std::vector<int64_t> split_1 = split_sizes(ir, *split);
  if (*split_0 != split_1) return {};
  // A piece nobody reads loses its last reader with the Concat: a graph input among the
  // pieces (or feeding one) would leave the model.
  std::vector<std::string> kept;
  for (int i = 0; i < split->output_size(); ++i)
    if (!ir.next_nodes(split->output(i)).empty() || read_in_body(ir, split->output(i)))
      kept.push_back(concat->input(i));
  if (leaves_graph_input_unread(ir, {concat, split}, kept)) return {};

  for (int i = 0; i < split->output_size(); ++i) {
    const std::string out = split->output(i);
    rewire_readers(ir, ir.next_nodes(out), out, concat->input(i));
  }
  RuleResult res;
  res.nodes_rm = {concat, split};
  return res;
}

// Before:  a, b, c -> Concat(axis) -> Slice(axis, [start of b, end of b), step 1) -> Y
// After:   readers of Y read b
RuleResult _p_remove_concat_slice(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* concat = nodes[0];
  NodeProto* slice = nodes[1];
  if (is_model_output(ir, slice->output(0))) return {};
  // The attribute form of old opsets has no starts input and is declined.
  if (slice->input_size() < 3) return {};
  const int64_t axis_0 = ir.get_attr(*concat, "axis").as_int();
  const std::optional<std::vector<int64_t>> axes = const_input_ints(ir, *slice, 3);
  if (!axes || axes->size() != 1 || (*axes)[0] != axis_0) return {};
  const std::optional<std::vector<int64_t>> steps = const_input_ints(ir, *slice, 4);
  if (!steps || steps->size() != 1 || (*steps)[0] != 1) return {};
  const std::optional<std::vector<int64_t>> sizes = concat_input_sizes(ir, *concat, axis_0);
  if (!sizes) return {};
  std::vector<int64_t> starts_0, ends_0;
  int64_t offset = 0;
  for (int64_t s : *sizes) {
    starts_0.push_back(offset);
    offset += s;
    ends_0.push_back(offset);
  }
  const std::optional<std::vector<int64_t>> starts_1 = const_input_ints(ir, *slice, 1);
  const std::optional<std::vector<int64_t>> ends_1 = const_input_ints(ir, *slice, 2);
  if (!starts_1 || !ends_1 || starts_1->empty() || ends_1->empty()) return {};
  const auto i_start = std::find(starts_0.begin(), starts_0.end(), starts_1->front());
  const auto i_end = std::find(ends_0.begin(), ends_0.end(), ends_1->front());
  if (i_start == starts_0.end() || i_end == ends_0.end()) return {};
  if (i_start - starts_0.begin() != i_end - ends_0.begin()) return {};

  const std::string out = slice->output(0);
  const std::string part = concat->input(static_cast<int>(i_start - starts_0.begin()));
  // The other parts lose their reader: a graph input among them would leave the model. So
  // would the part itself where nothing reads the Slice.
  const std::vector<NodeProto*> readers = ir.next_nodes(out);
  if (leaves_graph_input_unread(ir, {concat, slice}, readers.empty() ? std::vector<std::string>{} : std::vector{part}))
    return {};
  rewire_readers(ir, readers, out, part);
  RuleResult res;
  res.nodes_rm = {concat, slice};
  return res;
}

}  // namespace vexo::rules_reduce
