// Split axes moved to where the NPU cuts cheaply: across a Transpose and Reshape, across a
// Reshape alone, and a Gather behind a Split folded into the Conv in front of it.
#include <algorithm>
#include <numeric>
#include <set>

#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/gather_split.h"
#include "api/vexo_utils/helpers.h"
#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

Tensor int_tensor(const Ints& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

// An attribute that holds no INT gives nullopt, so callers can decline on a failed test; compared
// with a number, as in `int_attr(...) != 1`, nullopt counts as different and declines too.
std::optional<int64_t> int_attr(const IRGraph& ir, const NodeProto& n, const std::string& name) {
  const AttrValue v = ir.get_attr(n, name);
  if (v.kind() != AttrValue::Kind::INT) return std::nullopt;
  return v.as_int();
}

// The names are wrapped as optionals so that a new node can take over a node's whole output list,
// which leaves the readers of those tensors untouched.
std::vector<std::optional<std::string>> outputs_of(const NodeProto& n) { return {n.output().begin(), n.output().end()}; }

bool is_int_type(DType t) {
  return t == DType::INT64 || t == DType::INT32 || t == DType::INT16 || t == DType::INT8 || t == DType::UINT8 ||
         t == DType::UINT16 || t == DType::UINT32 || t == DType::UINT64;
}

// The rows (first axis) of `t` in the order `rows`.
Tensor take_rows(const Tensor& t, const Ints& rows) {
  // The result keeps the shape of `t`, so `rows` needs one entry per position of the first axis,
  // each within that axis; with fewer entries the tail of the result would get no row.
  Tensor out(t.dtype(), t.shape());
  // Whole rows are moved as bytes, which makes the copy independent of the element type. The first
  // axis must exist and must not be 0, since its size is the divisor.
  const size_t row_bytes = t.nbytes() / static_cast<size_t>(t.shape()[0]);
  for (size_t k = 0; k < rows.size(); ++k)
    std::copy(t.bytes() + static_cast<size_t>(rows[k]) * row_bytes,
              t.bytes() + static_cast<size_t>(rows[k] + 1) * row_bytes, out.bytes() + k * row_bytes);
  return out;
}

}  // namespace

// Before:  X -> Transpose(p) -> Reshape (merges the axes the Split cuts) -> Split -> Y0, Y1
// After:   X -> Reshape (merges the traced input axes with the one behind) -> Transpose(p')
//            -> Split -> Y0, Y1
RuleResult _p_relocate_tp_rs_split_axis(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  // Traced through with X [2,4,5], perm {0,2,1}, T [2,5,4], Reshape to [10,4] and a Split on axis
  // 0 into {5,5}: axis 0 of X tells the pieces apart, so it is merged with the axis of size 4
  // behind it. X becomes [8,5], then [5,8] after the new Transpose, and a Split on axis 1 into
  // {4,4} gives the same two [5,4] pieces.
  NodeProto* tp = nodes[0];
  NodeProto* rs = nodes[1];
  NodeProto* split = nodes[2];
  const Ints perm = attr_ints(ir, *tp, "perm");
  const auto shape_0 = known_ishape(ir, tp->input(0));
  const auto shape_1 = known_ishape(ir, tp->output(0));
  const auto shape_2 = known_ishape(ir, rs->output(0));
  if (!shape_0 || !shape_1 || !shape_2) return {};
  // All three nodes are removed at the end, so the two tensors between them may have no reader
  // outside the chain and may not be model outputs.
  if (is_model_output(ir, tp->output(0)) || is_model_output(ir, rs->output(0))) return {};
  if (ir.next_nodes(*tp).size() != 1 || ir.next_nodes(*rs).size() != 1) return {};
  // Its entries index the input's shape.
  if (!is_perm_of(perm, shape_0->size()) || perm.size() != shape_1->size()) return {};

  const auto split_axis = int_attr(ir, *split, "axis");
  const auto split_len_t = ir.get_const_optional(*split, 1);
  if (!split_axis || !split_len_t || split_len_t->numel() == 0) return {};
  const Ints split_len = const_ints(*split_len_t);
  // With lengths that are all 0 the gcd would be 0 as well, and the division below would fail.
  if (std::all_of(split_len.begin(), split_len.end(), [](int64_t v) { return v == 0; })) return {};
  // The lengths are reduced to their smallest whole ratio, and `units` is the number of equal
  // units the axis falls into: {5,5} gives {1,1} and 2 units, {5,10} gives {1,2} and 3.
  const int64_t gcd = find_gcd(split_len);
  Ints min_len;
  for (int64_t l : split_len) min_len.push_back(l / gcd);
  const int64_t units = std::accumulate(min_len.begin(), min_len.end(), int64_t{0});

  // The Reshape is taken apart into groups of axes that do not mix with each other. The Split axis
  // has to be the sole output axis of its group; if it shares the group with other output axes the
  // rule declines.
  const ReshapeParts ind_parts = seperate_independent_part_for_reshape(*shape_1, *shape_2);
  const ReshapePart* group = nullptr;
  for (const auto& p : ind_parts)
    if (p.out_axes == Ints{*split_axis}) {
      group = &p;
      break;
    }
  if (!group) return {};
  size_t sp_ndim = 0;
  int64_t lead = 1;
  for (size_t k = 1; k <= group->in_axes.size(); ++k) {
    lead *= (*shape_1)[k - 1];
    if (lead == units) sp_ndim = k;
  }
  if (sp_ndim == 0) return {};
  const Ints sp_axes(group->in_axes.begin(), group->in_axes.begin() + static_cast<std::ptrdiff_t>(sp_ndim));
  // Output axis `a` of a Transpose is input axis `perm[a]`, so this traces the axes back to X.
  Ints sp_axes_before_tp;
  for (int64_t a : sp_axes) sp_axes_before_tp.push_back(perm[static_cast<size_t>(a)]);
  // In X the traced axes must lie side by side in rising order, because a Reshape can merge
  // neighbours only and keeps their order: {1,2} passes, {2,1} and {1,3} do not.
  const int64_t m = *std::min_element(sp_axes_before_tp.begin(), sp_axes_before_tp.end());
  for (size_t i = 0; i < sp_axes_before_tp.size(); ++i)
    if (sp_axes_before_tp[i] != m + static_cast<int64_t>(i)) return {};
  // The axis right behind the run in X takes the run in. If the run ends at the last axis there is
  // nothing to merge with.
  const int64_t mr_axis_before_tp = sp_axes_before_tp.back() + 1;
  if (mr_axis_before_tp >= static_cast<int64_t>(perm.size())) return {};
  const int64_t mr_axis = std::find(perm.begin(), perm.end(), mr_axis_before_tp) - perm.begin();
  // The old Reshape must carry that axis over by itself. Were it merged with or cut into others,
  // the pieces would not have it as an axis of their own to split on.
  for (const auto& p : ind_parts)
    if (std::find(p.in_axes.begin(), p.in_axes.end(), mr_axis) != p.in_axes.end() &&
        (p.in_axes.size() != 1 || p.out_axes.size() != 1))
      return {};

  // The axes `start` to `end` of X become one axis and the rest stay: [2,4,5] with start 0 and end
  // 1 gives [8,5].
  const int64_t start = sp_axes_before_tp.front(), end = mr_axis_before_tp;
  Ints new_rs_shape(shape_0->begin(), shape_0->begin() + start);
  int64_t merged = 1;
  for (int64_t a = start; a <= end; ++a) merged *= (*shape_0)[static_cast<size_t>(a)];
  new_rs_shape.push_back(merged);
  new_rs_shape.insert(new_rs_shape.end(), shape_0->begin() + end + 1, shape_0->end());
  Ints kept = perm;
  // Erased from the back, so that the positions still to be erased do not shift. What remains of
  // `perm` still uses the axis numbers of X.
  for (auto it = sp_axes.rbegin(); it != sp_axes.rend(); ++it) kept.erase(kept.begin() + *it);
  const int64_t new_split_axis = std::find(kept.begin(), kept.end(), end) - kept.begin();
  Ints new_perm;
  // Each axis left is renumbered by how many smaller ones are left, which closes the gaps of the
  // merged axes: {2,1} becomes {1,0}. `new_split_axis` is looked up before this, while `end` is
  // still a valid number.
  for (int64_t v : kept) new_perm.push_back(std::count_if(kept.begin(), kept.end(), [v](int64_t o) { return o < v; }));
  Ints final_shape;
  for (int64_t p : new_perm) final_shape.push_back(new_rs_shape[static_cast<size_t>(p)]);

  // One unit is cut from the old and from the new layout and the shapes are compared: [10,4] over
  // 2 units gives [5,4], and [5,8] over 2 on axis 1 gives [5,4] too. A difference means the new
  // Split could not give the old pieces.
  Ints piece_2 = *shape_2, piece_final = final_shape;
  piece_2[static_cast<size_t>(*split_axis)] /= units;
  piece_final[static_cast<size_t>(new_split_axis)] /= units;
  if (piece_2 != piece_final) return {};
  Ints new_sp_len;
  // In the example each piece is 1 unit of 8 / 2 = 4, hence lengths {4,4}.
  for (int64_t ml : min_len) new_sp_len.push_back(ml * piece_final[static_cast<size_t>(new_split_axis)]);
  // Pieces of several units would change shape where the split axis moves: keep only
  // rewrites in which every piece keeps its shape.
  for (size_t i = 0; i < split_len.size(); ++i) {
    Ints old_piece = *shape_2, new_piece = final_shape;
    old_piece[static_cast<size_t>(*split_axis)] = split_len[i];
    new_piece[static_cast<size_t>(new_split_axis)] = new_sp_len[i];
    if (old_piece != new_piece) return {};
  }

  Graph g(ir);
  // The tensors between the new nodes differ in shape from the old ones and get names of their
  // own; the Split alone takes over the old output names, so the readers of the pieces stay as
  // they are.
  g.op("Reshape", {tp->input(0), new_rs_shape}, OpOutputs::of(oper_name_join(ir, rs->output(0), "_swap")));
  g.op("Transpose", {g.nodes.back()->output(0)}, OpOutputs::of(oper_name_join(ir, tp->output(0), "_swap")),
       std::nullopt, std::nullopt, {{"perm", AttrValue(new_perm)}});
  g.op("Split", {g.nodes.back()->output(0), int_tensor(new_sp_len)}, OpOutputs::of(outputs_of(*split)), std::nullopt,
       std::nullopt, {{"axis", AttrValue(new_split_axis)}});
  RuleResult res;
  res.nodes_rm = nodes;
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

// Before:  Conv -> Reshape [N,C,H,W] -> Split(axis 2 or 3, equal pieces) -> Y0..Yk
// After:   Conv -> Gather(axis 1) -> Reshape [N,k*C,H/k,W] -> Split(axis 1) -> Y0..Yk
RuleResult _p_relocate_rs_split_axis(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* rs = nodes[0];
  NodeProto* split = nodes[1];
  const auto rs_in_shape = known_ishape(ir, rs->input(0));
  const auto rs_out_shape = known_ishape(ir, rs->output(0));
  const auto split_axis = int_attr(ir, *split, "axis");
  const auto split_len_t = ir.get_const_optional(*split, 1);
  if (!split_len_t || !rs_in_shape || !rs_out_shape) return {};
  if (rs_in_shape->size() != 4 || rs_out_shape->size() != 4) return {};
  if (is_model_output(ir, rs->output(0))) return {};
  const auto next = ir.next_nodes(*rs);
  // The Reshape's output changes its shape below, so the matched Split has to be its sole reader.
  if (next.size() != 1 || next[0] != split) return {};
  const Ints split_len = const_ints(*split_len_t);
  // The rewrite pays only if it turns a Reshape that costs something into a bypass: the old one
  // must not be a bypass here, and the new one must be further down.
  if (reshape_is_bypass(ir, *rs_in_shape, *rs_out_shape)) return {};
  if (!split_axis || (*split_axis != 2 && *split_axis != 3)) return {};
  // A set of one value means equal pieces; an empty list of lengths fails this test as well.
  if (std::set<int64_t>(split_len.begin(), split_len.end()).size() != 1) return {};
  const auto prev = ir.pre_nodes(*rs);
  if (prev.empty() || (prev[0]->op_type() != "Conv" && prev[0]->op_type() != "Gather")) return {};
  // A Gather on axis 1 may stand in front, as the rule puts its own Gather on the same side of the
  // Reshape.
  if (prev[0]->op_type() == "Gather" && int_attr(ir, *prev[0], "axis") != 1) return {};

  const auto rate = static_cast<int64_t>(split_len.size());
  const auto ax = static_cast<size_t>(*split_axis);
  // With [1,2,6,8] split on axis 2 into {3,3}, `rate` is 2 and `new_rs_out` starts as [1,2,3,8].
  // `tmp_out` then shows the piece number as an axis, [1,2,2,3,8], and the permutation brings it
  // in front of the channels. Merged with them it gives [1,4,3,8], to be split on axis 1 into
  // {2,2}.
  Ints new_rs_out = *rs_out_shape;
  new_rs_out[ax] /= rate;
  Ints tmp_out = new_rs_out;
  tmp_out.insert(tmp_out.begin() + static_cast<std::ptrdiff_t>(ax), rate);
  const Ints tmp_perm = ax == 2 ? Ints{0, 2, 1, 3, 4} : Ints{0, 3, 1, 2, 4};
  // Multiplied only after `tmp_out` was copied, so `tmp_out[1]` below is still the channel count
  // of one piece.
  new_rs_out[1] *= rate;
  const Ints new_split_len(static_cast<size_t>(rate), tmp_out[1]);
  if (!reshape_is_bypass(ir, *rs_in_shape, new_rs_out)) return {};
  const GatherPlan plan = gen_gather_for_rs_tp_rs(*rs_in_shape, tmp_out, tmp_perm, {});
  // The reordering must be expressible as one Gather in front of the Reshape; a plan that is
  // incomplete or places it behind is declined.
  if (!plan.axis || !plan.indices || !plan.before.value_or(false)) return {};
  // A permutation in ascending order changes nothing, so the Gather is then left out.
  const bool ascending_order = std::is_sorted(plan.indices->begin(), plan.indices->end());

  std::string in = rs->input(0);
  Graph g(ir);
  if (!ascending_order)
    in = g.op("Gather", {in, *plan.indices}, {}, std::nullopt, std::nullopt, {{"axis", AttrValue(*plan.axis)}}).name;
  in = g.op("Reshape", {in, new_rs_out}, OpOutputs::of(outputs_of(*rs))).name;
  // The new Reshape writes under the old output name, so the shape recorded for that name has to
  // be replaced.
  ir.set_shape(in, to_shape(new_rs_out));
  g.op("Split", {in, int_tensor(new_split_len)}, OpOutputs::of(outputs_of(*split)), std::nullopt, std::nullopt,
       {{"axis", AttrValue(int64_t{1})}});
  RuleResult res;
  res.nodes_rm = nodes;
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

// Before:  Conv -> Reshape (channels over several axes) -> Split -> Gather(shuffle) -> Y
// After:   Conv(output channels reordered) -> Reshape -> Split -> Y
RuleResult _p_absorb_gather_into_attention_conv(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv = nodes[0];
  NodeProto* cur = conv;
  std::vector<NodeProto*> n_nodes;
  // Starts from the Conv alone and walks on to a Reshape and then a Split. Each tensor on the way
  // must have one reader and be no model output, because the order of its channels is going to
  // change.
  for (const char* op : {"Reshape", "Split"}) {
    const auto next = ir.next_nodes(*cur);
    if (next.size() != 1 || is_model_output(ir, cur->output(0))) return {};
    cur = next[0];
    if (cur->op_type() != op) return {};
    n_nodes.push_back(cur);
  }
  NodeProto* rs = n_nodes[0];
  NodeProto* split = n_nodes[1];
  const auto rs_out_shape = known_ishape(ir, rs->output(0));
  const auto rs_in_shape = known_ishape(ir, rs->input(0));
  const auto split_axis = int_attr(ir, *split, "axis");
  if (!rs_in_shape || !rs_out_shape || rs_in_shape->size() != 4 || rs_out_shape->size() != 4 || !split_axis) return {};
  const ReshapeParts parts = seperate_independent_part_for_reshape(*rs_in_shape, *rs_out_shape);
  const ReshapePart* group = nullptr;
  // Finds the group of axes into which the Reshape lays out the channels, axis 1 of its input.
  for (const auto& p : parts)
    if (std::find(p.in_axes.begin(), p.in_axes.end(), 1) != p.in_axes.end()) {
      group = &p;
      break;
    }
  if (!group) return {};
  // Axes of size 1 do not affect the layout and are ignored. The channels must be the one real
  // input axis of the group, so that each position in the group's output axes stands for one Conv
  // channel, and the Split has to cut one of those axes.
  Ints in_axes_non_1, out_axes_non_1;
  for (int64_t a : group->in_axes)
    if ((*rs_in_shape)[static_cast<size_t>(a)] != 1) in_axes_non_1.push_back(a);
  for (int64_t a : group->out_axes)
    if ((*rs_out_shape)[static_cast<size_t>(a)] != 1) out_axes_non_1.push_back(a);
  auto in_out_non_1 = [&](int64_t a) { return std::find(out_axes_non_1.begin(), out_axes_non_1.end(), a) != out_axes_non_1.end(); };
  if (in_axes_non_1 != Ints{1} || !in_out_non_1(*split_axis)) return {};

  NodeProto* gather = nullptr;
  Ints gather_index;
  int64_t gather_axis = 0, soi = 0;
  // Takes the first Split output whose sole reader is a suitable Gather; `soi` keeps which piece
  // it was.
  for (int i = 0; i < split->output_size() && !gather; ++i) {
    const std::string& out = split->output(i);
    const auto& out_nexts = ir.next_nodes(out);
    if (is_model_output(ir, out) || out_nexts.size() != 1 || out_nexts[0]->op_type() != "Gather") continue;
    NodeProto* cand = out_nexts[0];
    // Removing a Gather that writes a model output would lose that output.
    if (is_model_output(ir, cand->output(0))) continue;
    const auto index = ir.get_const_optional(*cand, 1);
    if (!index || index->ndim() != 1 || !is_int_type(index->dtype())) continue;
    const Ints idx = const_ints(*index);
    const auto axis = int_attr(ir, *cand, "axis");
    const auto in_shape = known_ishape(ir, cand->input(0));
    if (!axis || !in_shape || *axis < 0 || *axis >= static_cast<int64_t>(in_shape->size())) continue;
    const int64_t size = (*in_shape)[static_cast<size_t>(*axis)];
    const std::set<int64_t> distinct(idx.begin(), idx.end());
    // The index must hold every position of the axis exactly once. A Gather that drops or repeats
    // positions changes the data and cannot be replaced by reordering channels.
    const bool shuffling_index = static_cast<int64_t>(distinct.size()) == size &&
                                 static_cast<int64_t>(idx.size()) == size && *distinct.begin() >= 0 &&
                                 *distinct.rbegin() < size;
    // Along the Split axis the order can change inside one piece and leave the others alone. Along
    // another axis it would change every piece, so that is accepted only where the Split has a
    // single output.
    if (shuffling_index && in_out_non_1(*axis) && (*axis == *split_axis || split->output_size() == 1)) {
      gather = cand;
      gather_index = idx;
      gather_axis = *axis;
      soi = i;
    }
  }
  if (!gather) return {};
  const auto split_len_t = ir.get_const_optional(*split, 1);
  if (!split_len_t || split_len_t->numel() == 0) return {};
  const Ints split_len = const_ints(*split_len_t);
  const auto weight = conv->input_size() > 1 ? ir.get_const(conv->input(1)) : std::nullopt;
  if (!weight) return {};
  const bool has_bias = conv->input_size() > 2;
  const auto bias = has_bias ? ir.get_const_optional(*conv, 2) : std::nullopt;
  if (has_bias && !bias) return {};
  const int64_t channels = (*rs_in_shape)[1];
  if (weight->ndim() == 0 || weight->shape()[0] != channels || (bias && bias->numel() != channels)) return {};

  // `acc` holds where each piece starts, and `fullfill` is the order along the whole axis: lengths
  // {2,3} give {0,2,5}, and a Gather {2,0,1} on piece 1 gives {0,1,4,2,3}, with piece 0 left in
  // place.
  Ints acc = {0};
  for (int64_t l : split_len) acc.push_back(acc.back() + l);
  Ints fullfill;
  for (size_t i = 0; i < split_len.size(); ++i) {
    if (static_cast<int64_t>(i) == soi)
      for (int64_t v : gather_index) fullfill.push_back(v + acc[i]);
    else
      for (int64_t v = acc[i]; v < acc[i + 1]; ++v) fullfill.push_back(v);
  }
  // arange(C) laid out over the group's output axes, its slices along the Gather's axis
  // taken in the order `fullfill`.
  Ints dims;
  for (int64_t a : group->out_axes) dims.push_back((*rs_out_shape)[static_cast<size_t>(a)]);
  const auto p = static_cast<size_t>(std::find(group->out_axes.begin(), group->out_axes.end(), gather_axis) -
                                     group->out_axes.begin());
  // `fullfill` has to cover the whole axis, since it is indexed below with every position on it.
  if (static_cast<int64_t>(fullfill.size()) != dims[p]) return {};
  // Row-major strides: how many channels lie between neighbours on each output axis, {5,1} for
  // dims {2,5}.
  Ints strides(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  Ints gather_for_out_ch(static_cast<size_t>(channels));
  for (int64_t k = 0; k < channels; ++k) {
    // `at` is the position of channel k on the Gather's axis, and the channel that belongs there
    // lies `fullfill[at] - at` strides away. With dims {2,5}, the second axis and the order
    // {0,1,4,2,3}, channel 7 is at position 2 and takes row 7 + (4 - 2) * 1 = 9.
    const int64_t at = (k / strides[p]) % dims[p];
    gather_for_out_ch[static_cast<size_t>(k)] = k + (fullfill[static_cast<size_t>(at)] - at) * strides[p];
  }
  // A grouped Conv's output channel reads only its group's input channels: reordering its
  // weight rows keeps the result only while every channel stays inside its group.
  const int64_t groups = int_attr(ir, *conv, "group").value_or(1);
  if (groups != 1) {
    if (groups < 1 || channels % groups != 0) return {};
    // With 10 channels in 2 groups, `per` is 5: channel 7 taking row 9 stays in group 1, while
    // channel 2 taking row 7 would leave group 0 and the rule declines.
    const int64_t per = channels / groups;
    for (int64_t k = 0; k < channels; ++k)
      if (gather_for_out_ch[static_cast<size_t>(k)] / per != k / per) return {};
  }
  // The Gather's readers, those in branches and bodies too, read the Split's piece instead.
  const std::string gather_out = gather->output(0);
  // The last test before the graph is changed. Any new reason to decline belongs above the
  // constants written below, or a declined match would leave the Conv altered.
  if (!bodies_can_read(ir, gather_out, gather->input(0))) return {};

  // The reordered weight and bias take names of their own: another reader of the old ones
  // keeps their values, and per-channel records are built anew for the new order.
  const std::string new_w = new_const_name(ir, conv->input(1), "_shuffle");
  ir.set_const(new_w, take_rows(*weight, gather_for_out_ch));
  ir.set_input(*conv, 1, new_w);
  if (bias) {
    const std::string new_b = new_const_name(ir, conv->input(2), "_shuffle");
    // The bias is viewed as one value per channel for the reordering and then gets its own shape
    // back, so it follows the same order as the weight rows.
    ir.set_const(new_b, take_rows(bias->reshape({channels}), gather_for_out_ch).reshape(bias->shape()));
    ir.set_input(*conv, 2, new_b);
  }
  // The Split's piece now holds the values in the order the Gather used to produce, so its readers
  // can take the piece directly.
  rewire_readers(ir, ir.next_nodes(*gather), gather_out, gather->input(0));
  RuleResult res;
  // The Conv is replaced by a copy of itself, which must be made after both inputs were set so
  // that it carries the new names. The Reshape and the Split stay in the graph unchanged.
  res.nodes_rm = {gather, conv};
  res.nodes_add.push_back(std::make_unique<NodeProto>(*conv));
  return res;
}

}  // namespace vexo::rules_reduce
