// Two ScatterNDs that write one base tensor in turn, merged into one: exporters write a
// feature map block by block (channel groups, rows), and each ScatterND is a full copy of
// the base on the NPU.
#include <algorithm>
#include <array>
#include <functional>
#include <numeric>
#include <set>

#include "api/model_net/graph_edit_readers.h"
#include "api/node_kit/node_kit.h"
#include "api/rules/reduce/reduce_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

using Tuple = std::vector<int64_t>;

int64_t prod(const std::vector<int64_t>& s) { return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>()); }
int64_t prod_leading(const std::vector<int64_t>& s) {
  return s.empty() ? 1 : std::accumulate(s.begin(), s.end() - 1, int64_t{1}, std::multiplies<>());
}

// The coordinate tuples of an index array (rows of its last axis), in row-major order.
std::vector<Tuple> rows_of(const std::vector<int64_t>& flat, int64_t k) {
  std::vector<Tuple> rows;
  if (k <= 0) return rows;
  for (size_t r = 0; r + static_cast<size_t>(k) <= flat.size(); r += static_cast<size_t>(k))
    rows.emplace_back(flat.begin() + static_cast<long>(r), flat.begin() + static_cast<long>(r) + k);
  return rows;
}

Tensor int64_tensor(const Tensor::Shape& shape, const std::vector<int64_t>& v) { return Tensor(shape, v); }

// The five shapes both forms read, and the conditions they share; nullopt when one fails.
struct PairShapes {
  IntShape data, ind_1, ind_2, upd_1, upd_2;
};

// Whether the constant `base` holds zeros in every slice the index tuples `rows` address.
bool zero_under(IRGraph& ir, const std::string& base, const IntShape& shape, const std::vector<Tuple>& rows) {
  const std::optional<Tensor> t = ir.get_const(base);
  if (!t) return false;
  const FoldValues v = FoldValues::of(*t);
  for (const Tuple& r : rows) {
    size_t at = 0, count = 1;
    for (size_t d = 0; d < shape.size(); ++d) {
      if (d < r.size() && (r[d] < 0 || r[d] >= shape[d])) return false;
      at = at * static_cast<size_t>(shape[d]) + (d < r.size() ? static_cast<size_t>(r[d]) : 0);
      if (d >= r.size()) count *= static_cast<size_t>(shape[d]);
    }
    if (at + count > v.v.size()) return false;
    for (size_t k = at; k < at + count; ++k)
      if (v.v[k] != 0) return false;
  }
  return true;
}

std::optional<PairShapes> pair_shapes(IRGraph& ir, const NodeProto& s1, const NodeProto& s2) {
  if (s1.input_size() < 3 || s2.input_size() < 3) return std::nullopt;
  const auto data = known_ishape(ir, s1.input(0));
  const auto ind_1 = known_ishape(ir, s1.input(1));
  const auto ind_2 = known_ishape(ir, s2.input(1));
  const auto upd_1 = known_ishape(ir, s1.input(2));
  const auto upd_2 = known_ishape(ir, s2.input(2));
  if (!data || !ind_1 || !ind_2 || !upd_1 || !upd_2) return std::nullopt;
  return PairShapes{*data, *ind_1, *ind_2, *upd_1, *upd_2};
}

bool shares_base_and_rank(const NodeProto& s1, const NodeProto& s2, const PairShapes& sh) {
  const bool share_same_base_data = s1.output(0) == s2.input(0);
  const bool all_data_len_4 = sh.data.size() == 4 && sh.upd_1.size() == 4 && sh.upd_2.size() == 4;
  const bool indices_same_len = sh.ind_1.size() == sh.ind_2.size();
  return share_same_base_data && all_data_len_4 && indices_same_len && sh.ind_1.size() >= 2;
}

bool const_indices(const IRGraph& ir, const NodeProto& s1, const NodeProto& s2) {
  return ir.consts.contains(s1.input(1)) && ir.consts.contains(s2.input(1));
}

// The highest index axis along which the two blocks fit side by side in the base.
std::optional<size_t> join_axis(const PairShapes& sh) {
  std::optional<size_t> axis;
  for (size_t i = 0; i + 1 < sh.ind_1.size() && i < sh.data.size(); ++i)
    if (sh.ind_1[i] + sh.ind_2[i] <= sh.data[i]) axis = i;
  return axis;
}

// NumPy's concatenate of two int64 arrays of equal rank along `axis`; nullopt when the
// other dimensions differ.
std::optional<Tensor> join_indices(const Tensor::Shape& sa, const std::vector<int64_t>& a, const Tensor::Shape& sb,
                                   const std::vector<int64_t>& b, size_t axis) {
  if (sa.size() != sb.size() || axis >= sa.size()) return std::nullopt;
  for (size_t i = 0; i < sa.size(); ++i)
    if (i != axis && sa[i] != sb[i]) return std::nullopt;
  return concat_along(int64_tensor(sa, a), int64_tensor(sb, b), axis);
}

// Whether each tuple of the block `own` (index shape `own_shape`) is the one the completed
// block `completed` holds where the padding Concat puts that tuple's update: the same grid
// position, moved by `shift` along axis `a` when the added updates go in front.
bool own_tuples_in_place(const std::vector<int64_t>& own, const IntShape& own_shape, const Tensor& completed,
                         size_t a, int64_t shift) {
  const Tensor::Shape& full_shape = completed.shape();
  const std::vector<int64_t> full = const_ints(completed);
  const size_t k = static_cast<size_t>(own_shape.back());
  const size_t grid = own_shape.size() - 1;
  if (full_shape.size() != own_shape.size() || k == 0 || full_shape.back() != own_shape.back()) return false;
  for (size_t row = 0; row * k < own.size(); ++row) {
    size_t rest = row, at = 0, scale = 1;
    for (size_t d = grid; d-- > 0;) {
      const int64_t pos = static_cast<int64_t>(rest % static_cast<size_t>(own_shape[d])) + (d == a ? shift : 0);
      rest /= static_cast<size_t>(own_shape[d]);
      if (pos < 0 || pos >= full_shape[d]) return false;
      at += static_cast<size_t>(pos) * scale;
      scale *= static_cast<size_t>(full_shape[d]);
    }
    const auto own_row = own.begin() + static_cast<std::ptrdiff_t>(row * k);
    if (!std::equal(own_row, own_row + static_cast<std::ptrdiff_t>(k), full.begin() + static_cast<std::ptrdiff_t>(at * k)))
      return false;
  }
  return true;
}

}  // namespace

// `data_const`'s dtype is kept for the added updates; the index arrays are int64.
std::optional<PadIndicesUpdate> get_pad_indices_update(const Tensor& data_const, const Tensor& indices_misalign,
                                                       const std::vector<int64_t>& indices_norm_shape,
                                                       const std::vector<int64_t>& indices_misalign_shape,
                                                       int64_t update_concat_axis, int64_t indices_concat_axis) {
  const size_t n = indices_misalign_shape.size();
  if (n < 2 || indices_norm_shape.size() != n || data_const.ndim() != 4) return std::nullopt;
  const int64_t K = indices_misalign_shape[n - 1];
  // The fill below takes exactly four coordinates, one per axis of the grid.
  if (K != 4 || K != static_cast<int64_t>(n) - 1) return std::nullopt;
  if (update_concat_axis < 0 || indices_concat_axis < 0 || update_concat_axis >= K || indices_concat_axis >= K ||
      update_concat_axis == indices_concat_axis)
    return std::nullopt;
  if (indices_misalign.numel() != prod(indices_misalign_shape)) return std::nullopt;
  const size_t a = static_cast<size_t>(update_concat_axis), c = static_cast<size_t>(indices_concat_axis);
  const int64_t N = indices_norm_shape[a], M = indices_misalign_shape[a], P = N - M;
  const int64_t J = indices_norm_shape[c], E = indices_misalign_shape[c];
  if (P <= 0 || E <= 0) return std::nullopt;

  std::vector<int64_t> indices_pad_shape = indices_misalign_shape, require_indices_shape = indices_misalign_shape;
  indices_pad_shape[a] = P;
  require_indices_shape[a] = N;

  // Grid positions in row-major order, the last grid axis fastest; coordinate c set to J.
  const std::vector<int64_t> grid(require_indices_shape.begin(), require_indices_shape.end() - 1);
  std::vector<Tuple> require_rows;
  const int64_t n_grid = prod(grid);
  for (int64_t flat = 0; flat < n_grid; ++flat) {
    Tuple pos(grid.size());
    int64_t rest = flat;
    for (size_t d = grid.size(); d-- > 0;) {
      pos[d] = rest % grid[d];
      rest /= grid[d];
    }
    pos[c] = J;
    require_rows.push_back(std::move(pos));
  }
  const std::vector<Tuple> mis_rows = rows_of(const_ints(indices_misalign), K);

  // Per component: the values needed and absent, ascending (setdiff1d).
  std::vector<int64_t> missing_a;
  for (size_t i = 0; i < static_cast<size_t>(K); ++i) {
    std::set<int64_t> have, need;
    for (const Tuple& r : mis_rows) have.insert(r[i]);
    for (const Tuple& r : require_rows) need.insert(r[i]);
    std::vector<int64_t> diff_elem;
    std::set_difference(need.begin(), need.end(), have.begin(), have.end(), std::back_inserter(diff_elem));
    if (i == a && static_cast<int64_t>(diff_elem.size()) != P) return std::nullopt;
    if (i != a && !diff_elem.empty()) return std::nullopt;
    if (i == a) missing_a = diff_elem;
  }

  // Missing tuples, lexicographic, moved to the last slot of the block along c.
  const std::set<Tuple> have_rows(mis_rows.begin(), mis_rows.end());
  const std::set<Tuple> need_rows(require_rows.begin(), require_rows.end());
  std::vector<Tuple> indices_pad;
  std::set_difference(need_rows.begin(), need_rows.end(), have_rows.begin(), have_rows.end(),
                      std::back_inserter(indices_pad));
  // The base is read where the tuple points; the moved copy only places the value.
  const std::vector<Tuple> pad_sources = indices_pad;
  for (Tuple& r : indices_pad) r[c] = indices_pad_shape[c] - 1;

  std::vector<int64_t> update_concat_order;
  bool at_front = true, at_back = true;
  for (int64_t k = 0; k < P; ++k) {
    at_front &= missing_a[static_cast<size_t>(k)] == k;
    at_back &= missing_a[static_cast<size_t>(k)] == M + k;
  }
  if (at_front) update_concat_order.push_back(0);
  else if (at_back) update_concat_order.push_back(-1);
  else return std::nullopt;
  const int64_t first_missing = missing_a.front();

  const std::vector<int64_t> update_pad_shape(indices_pad_shape.begin(), indices_pad_shape.end() - 1);
  Tensor update_pad(data_const.dtype(), update_pad_shape);
  const size_t item = data_const.itemsize();
  const Tensor::Shape& dshape = data_const.shape();
  for (size_t t = 0; t < indices_pad.size(); ++t) {
    const Tuple& r = indices_pad[t];
    const Tuple& from = pad_sources[t];
    size_t src = 0, dst = 0;
    for (size_t d = 0; d < 4; ++d) {
      const int64_t at = d == a ? r[d] - first_missing : r[d];
      // A tuple outside the added block: the block lacks a combination, not a run of values.
      if (from[d] < 0 || from[d] >= dshape[d] || at < 0 || at >= update_pad_shape[d]) return std::nullopt;
      src = src * static_cast<size_t>(dshape[d]) + static_cast<size_t>(from[d]);
      dst = dst * static_cast<size_t>(update_pad_shape[d]) + static_cast<size_t>(at);
    }
    std::copy_n(data_const.bytes() + src * item, item, update_pad.bytes() + dst * item);
  }

  std::vector<int64_t> flat;
  for (const Tuple& r : require_rows) flat.insert(flat.end(), r.begin(), r.end());
  return PadIndicesUpdate{int64_tensor(require_indices_shape, flat), std::move(update_pad), update_concat_order};
}

// Before:  X -> ScatterND(i1, u1) -> t -> ScatterND(i2, u2) -> Y      (disjoint i1, i2)
// After:   X -> ScatterND(i1 ++ i2, Concat(u1, u2)) -> Y
// When one block does not cover every channel, its Conv producer gains zero filters and
// the block gains the tuples of the missing channels, which then write zeros.
RuleResult _p_fuse_two_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* scatternd_1 = nodes[0];
  NodeProto* scatternd_2 = nodes[1];
  const std::optional<PairShapes> sh = pair_shapes(ir, *scatternd_1, *scatternd_2);
  if (!sh) return {};
  const bool same_reduction_type = attr_str(ir, *scatternd_1, "reduction") == attr_str(ir, *scatternd_2, "reduction");
  if (!shares_base_and_rank(*scatternd_1, *scatternd_2, *sh) || !const_indices(ir, *scatternd_1, *scatternd_2) ||
      !same_reduction_type)
    return {};
  const IntShape& data_shape = sh->data;
  const std::optional<std::vector<int64_t>> indices_1 = scatternd_index_values(ir, scatternd_1->input(1), sh->ind_1, sh->data);
  const std::optional<std::vector<int64_t>> indices_2 = scatternd_index_values(ir, scatternd_2->input(1), sh->ind_2, sh->data);
  if (!indices_1 || !indices_2) return {};
  const int64_t indices_last_dim = sh->ind_1.back();
  if (indices_last_dim <= 0 || indices_last_dim > 4 || sh->ind_2.back() != indices_last_dim) return {};

  const std::vector<Tuple> rows_1 = rows_of(*indices_1, indices_last_dim);
  const std::vector<Tuple> rows_2 = rows_of(*indices_2, indices_last_dim);
  std::set<Tuple> seen;
  for (const auto* rows : {&rows_1, &rows_2})
    for (const Tuple& r : *rows)
      if (!seen.insert(r).second) return {};

  const std::optional<size_t> concat_axis = join_axis(*sh);
  if (!concat_axis) return {};

  auto diff_dims = [&](const std::vector<Tuple>& rows) {
    std::vector<bool> diff(static_cast<size_t>(indices_last_dim));
    for (size_t i = 0; i < diff.size(); ++i) {
      std::set<int64_t> values;
      for (const Tuple& r : rows) values.insert(r[i]);
      diff[i] = values.size() != 1;
    }
    if (*concat_axis < diff.size()) diff[*concat_axis] = false;
    return diff;
  };
  const std::vector<bool> indices_1_diff_dim = diff_dims(rows_1), indices_2_diff_dim = diff_dims(rows_2);
  if (std::count(indices_1_diff_dim.begin(), indices_1_diff_dim.end(), true) != 1 ||
      std::count(indices_2_diff_dim.begin(), indices_2_diff_dim.end(), true) != 1)
    return {};
  const size_t dif_dim_idx =
      std::find(indices_1_diff_dim.begin(), indices_1_diff_dim.end(), true) - indices_1_diff_dim.begin();
  if (static_cast<size_t>(std::find(indices_2_diff_dim.begin(), indices_2_diff_dim.end(), true) -
                          indices_2_diff_dim.begin()) != dif_dim_idx)
    return {};

  // The completion on the channel axis, worked out whole before the first edit.
  struct ConvPad {
    NodeProto* conv;
    Tensor weight;
    std::optional<Tensor> bias;
    Shape out_shape;
  };
  bool align_on_channel = false;
  std::vector<bool> need_align;
  std::vector<Tensor> new_indices;
  std::vector<ConvPad> conv_pads;
  const std::array<const IntShape*, 2> ind_shapes{&sh->ind_1, &sh->ind_2};
  const std::array<const IntShape*, 2> upd_shapes{&sh->upd_1, &sh->upd_2};
  for (size_t i = 0; i < sh->ind_1.size(); ++i) {
    if (i == *concat_axis || sh->ind_1[i] == sh->ind_2[i]) continue;
    if (i != 1) return {};
    need_align = {sh->ind_1[1] != data_shape[1], sh->ind_2[1] != data_shape[1]};
    new_indices.clear();
    conv_pads.clear();
    const std::array<NodeProto*, 2> snds{scatternd_1, scatternd_2};
    const std::array<const std::vector<int64_t>*, 2> inds{&*indices_1, &*indices_2};
    for (size_t k = 0; k < 2; ++k) {
      const IntShape& ind_shape = *ind_shapes[k];
      if (!need_align[k]) {
        new_indices.push_back(int64_tensor(ind_shape, *inds[k]));
        continue;
      }
      const std::vector<NodeProto*> prev_nodes = ir.pre_nodes(snds[k]->input(2));
      const bool prev_len_1 = prev_nodes.size() == 1;
      const bool prev_is_normal_conv = prev_len_1 && prev_nodes[0]->op_type() == "Conv" &&
                                       prev_nodes[0]->input_size() >= 2 && ir.consts.contains(prev_nodes[0]->input(1));
      const bool only_used_by_scatternd = prev_len_1 && ir.next_nodes(*prev_nodes[0]).size() == 1 &&
                                          !is_model_output(ir, prev_nodes[0]->output(0));
      if (!prev_is_normal_conv || !only_used_by_scatternd) return {};
      NodeProto* conv = prev_nodes[0];
      // Filters appended to a grouped Conv would move the existing ones into other groups.
      if (ir.get_attr(*conv, "group").as_int() != 1) return {};
      // The zero filters multiply the data by 0: an infinity or NaN a constant puts there
      // would come out as NaN in the added channels, where the original writes zeros.
      if (!no_non_finite_const_reaches(ir, conv->input(0))) return {};

      // A grid wider than the base, or pad tuples that do not match the missing channels,
      // has no zero-channel completion.
      const int64_t pad_channels = data_shape[1] - ind_shape[1];
      if (pad_channels < 0) return {};
      std::vector<int64_t> pad_shape = ind_shape;
      pad_shape[1] = pad_channels;
      const std::vector<Tuple>& rows = k == 0 ? rows_1 : rows_2;
      if (rows.empty() || dif_dim_idx >= data_shape.size()) return {};
      std::set<int64_t> exist;
      for (const Tuple& r : rows) exist.insert(r[dif_dim_idx]);
      std::vector<int64_t> not_exist;
      for (int64_t v = 0; v < data_shape[dif_dim_idx]; ++v)
        if (!exist.contains(v)) not_exist.push_back(v);
      const int64_t n_pad = prod_leading(pad_shape);
      if (n_pad != static_cast<int64_t>(not_exist.size())) return {};
      std::vector<int64_t> pad_flat;
      for (int64_t p = 0; p < n_pad; ++p) {
        Tuple t = rows[0];
        t[dif_dim_idx] = not_exist[static_cast<size_t>(p)];
        pad_flat.insert(pad_flat.end(), t.begin(), t.end());
      }
      // The added tuples write zeros: that keeps the result only where the base holds zeros
      // already (or they are added to it) and the other block writes nothing.
      std::vector<Tuple> pad_rows = rows_of(pad_flat, indices_last_dim);
      for (const Tuple& r : pad_rows)
        if (seen.contains(r)) return {};
      if (attr_str(ir, *scatternd_1, "reduction").value_or("none") != "add" &&
          !zero_under(ir, scatternd_1->input(0), data_shape, pad_rows))
        return {};
      new_indices.push_back(concat_along(int64_tensor(ind_shape, *inds[k]), int64_tensor(pad_shape, pad_flat), 1));

      const std::optional<Tensor> weight = ir.get_const(conv->input(1));
      if (!weight || weight->ndim() == 0) return {};
      Tensor::Shape pad_weight_shape = weight->shape();
      const int64_t pad_size = data_shape[1] - pad_weight_shape[0];
      if (pad_size < 0) return {};
      pad_weight_shape[0] = pad_size;
      ConvPad cp{conv, concat_along(*weight, Tensor(weight->dtype(), pad_weight_shape), 0), std::nullopt, {}};
      if (conv->input_size() == 3) {
        const std::optional<Tensor> bias = ir.get_const(conv->input(2));
        if (!bias || bias->ndim() != 1) return {};
        cp.bias = concat_along(*bias, Tensor(bias->dtype(), Tensor::Shape{pad_size}), 0);
      }
      IntShape out_shape = *upd_shapes[k];
      out_shape[1] = data_shape[1];
      cp.out_shape = to_shape(out_shape);
      conv_pads.push_back(std::move(cp));
    }
    align_on_channel = true;
  }

  const std::optional<Tensor> indices_concat =
      align_on_channel
          ? join_indices(new_indices[0].shape(), const_ints(new_indices[0]), new_indices[1].shape(),
                         const_ints(new_indices[1]), *concat_axis)
          : join_indices(sh->ind_1, *indices_1, sh->ind_2, *indices_2, *concat_axis);
  if (!indices_concat) return {};

  for (const ConvPad& cp : conv_pads) {
    const std::string new_weight_name = new_const_name(ir, cp.conv->input(1), "_pad_for_scatternd");
    ir.set_const(new_weight_name, cp.weight);
    rewrite_held(*cp.conv, [&](NodeProto& w) { w.set_input(1, new_weight_name); });
    ir.set_shape(cp.conv->output(0), cp.out_shape, false);
    take_zero_in(quant_tab, cp.conv->output(0));  // the added channels hold zeros
    if (cp.bias) {
      const std::string new_bias_name = new_const_name(ir, cp.conv->input(2), "_pad_for_scatternd");
      ir.set_const(new_bias_name, *cp.bias);
      cp.conv->set_input(2, new_bias_name);
    }
  }
  const std::string new_indices_name = oper_name_join(ir, scatternd_1->input(1), "_concat");
  ir.set_const(new_indices_name, *indices_concat);

  auto concat = std::make_unique<NodeProto>();
  concat->set_op_type("Concat");
  concat->add_input(scatternd_1->input(2));
  concat->add_input(scatternd_2->input(2));
  concat->add_output(oper_name_join(ir, scatternd_1->input(2), "_concat"));
  concat->set_name(node_name_join(ir, scatternd_1->name(), "_concat"));
  onnx::AttributeProto* attr = concat->add_attribute();
  attr->set_name("axis");
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(static_cast<int64_t>(*concat_axis));

  scatternd_2->set_input(0, scatternd_1->input(0));
  scatternd_2->set_input(1, new_indices_name);
  scatternd_2->set_input(2, concat->output(0));
  RuleResult res;
  res.nodes_rm = {scatternd_1};
  res.nodes_add.push_back(std::move(concat));
  return res;
}

// Before:  X -> ScatterND(i1, u1) -> t -> ScatterND(i2, u2) -> Y      (no reduction)
// After:   X -> ScatterND(i1 ++ i2, Concat(u1, u2)) -> Y
// When the blocks differ in extent on a second axis, the narrower one is completed with
// the base's own values (a constant base only) through a Concat before the join.
RuleResult _p_fuse_two_scatternd2(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* scatternd_1 = nodes[0];
  NodeProto* scatternd_2 = nodes[1];
  const std::optional<PairShapes> sh = pair_shapes(ir, *scatternd_1, *scatternd_2);
  if (!sh) return {};
  const bool same_reduction_type = attr_str(ir, *scatternd_1, "reduction").value_or("none") == "none" &&
                                   attr_str(ir, *scatternd_2, "reduction").value_or("none") == "none";
  if (!shares_base_and_rank(*scatternd_1, *scatternd_2, *sh) || !const_indices(ir, *scatternd_1, *scatternd_2) ||
      !same_reduction_type)
    return {};
  const std::optional<size_t> indices_concat_axis = join_axis(*sh);
  if (!indices_concat_axis) return {};

  const std::optional<Tensor> data_const = ir.get_const(scatternd_1->input(0));
  std::optional<std::vector<int64_t>> indices_1 = scatternd_index_values(ir, scatternd_1->input(1), sh->ind_1, sh->data);
  std::optional<std::vector<int64_t>> indices_2 = scatternd_index_values(ir, scatternd_2->input(1), sh->ind_2, sh->data);
  if (!indices_1 || !indices_2 || sh->ind_1.back() != sh->ind_2.back()) return {};
  // A position both write takes the second block's value; in one ScatterND their order
  // is not defined.
  {
    std::set<Tuple> seen;
    for (const std::vector<int64_t>* flat : {&*indices_1, &*indices_2})
      for (const Tuple& r : rows_of(*flat, sh->ind_1.back()))
        if (!seen.insert(r).second) return {};
  }
  IntShape indices_1_shape = sh->ind_1, indices_2_shape = sh->ind_2;

  std::vector<size_t> update_diff_dim;
  for (size_t i = 0; i < 4; ++i)
    if (sh->upd_1[i] != sh->upd_2[i] && i != *indices_concat_axis) update_diff_dim.push_back(i);
  if (update_diff_dim.size() > 1) return {};
  // Plain values, not an optional: GCC's flow analysis takes the optional's payload as unset.
  const bool has_update_axis = !update_diff_dim.empty();
  const size_t update_concat_axis = has_update_axis ? update_diff_dim[0] : 0;

  Graph g(ir);
  // The padding, when one is needed: the node padded and what get_pad_indices_update gave.
  NodeProto* padded = nullptr;
  std::optional<PadIndicesUpdate> pad;
  const int64_t pad_axis = static_cast<int64_t>(update_concat_axis);
  if (has_update_axis) {
    if (!data_const) return {};
    if (update_concat_axis >= indices_1_shape.size() - 1) return {};
    const int64_t indices1_concat_dim = indices_1_shape[update_concat_axis];
    const int64_t indices2_concat_dim = indices_2_shape[update_concat_axis];
    if (indices1_concat_dim != indices2_concat_dim) {
      const bool second = indices1_concat_dim > indices2_concat_dim;
      padded = second ? scatternd_2 : scatternd_1;
      const IntShape& misalign_shape = second ? indices_2_shape : indices_1_shape;
      const IntShape& norm_shape = second ? indices_1_shape : indices_2_shape;
      pad = get_pad_indices_update(*data_const, int64_tensor(misalign_shape, second ? *indices_2 : *indices_1),
                                   norm_shape, misalign_shape, static_cast<int64_t>(update_concat_axis),
                                   static_cast<int64_t>(*indices_concat_axis));
      if (!pad) return {};
      // The completed block lists its grid in row-major order, while the block keeps its
      // updates in the order of its own tuples: tuples in another order (rows 2, 1, 0) would
      // have their updates written to other positions.
      const int64_t shift = pad->update_concat_order[0] == 0 ? norm_shape[update_concat_axis] -
                                                                  misalign_shape[update_concat_axis]
                                                            : 0;
      if (!own_tuples_in_place(second ? *indices_2 : *indices_1, misalign_shape, pad->require_indices,
                               update_concat_axis, shift))
        return {};
      (second ? indices_2 : indices_1) = const_ints(pad->require_indices);
      (second ? indices_2_shape : indices_1_shape) = pad->require_indices.shape();
    }
  }
  const std::optional<Tensor> indices_concat =
      join_indices(indices_1_shape, *indices_1, indices_2_shape, *indices_2, *indices_concat_axis);
  if (!indices_concat) return {};
  // The base values the padding writes must not land where the other block writes.
  {
    std::set<Tuple> seen;
    for (const Tuple& r : rows_of(const_ints(*indices_concat), sh->ind_1.back()))
      if (!seen.insert(r).second) return {};
  }

  std::optional<std::string> update_pad_concat_;
  if (padded) {
    const std::string update_pad_name = oper_name_join(ir, padded->input(2), "_pad");
    ir.set_const(update_pad_name, pad->update_pad);
    std::vector<OpInput> update_pad_concat_input;
    if (pad->update_concat_order[0] == 0) update_pad_concat_input = {update_pad_name, padded->input(2)};
    else update_pad_concat_input = {padded->input(2), update_pad_name};
    update_pad_concat_ = g.op("Concat", update_pad_concat_input, {}, std::nullopt, oper_name_join(ir, padded->name(), "_pad_for_update"),
                              {{"axis", pad_axis}})
                             .name;
  }
  const std::string new_indices_name = oper_name_join(ir, scatternd_1->input(1), "_concat");
  ir.set_const(new_indices_name, *indices_concat);
  const std::string upd_1 = padded == scatternd_1 ? *update_pad_concat_ : scatternd_1->input(2);
  const std::string upd_2 = padded == scatternd_2 ? *update_pad_concat_ : scatternd_2->input(2);
  const std::string update_concat_ = g.op("Concat", {upd_1, upd_2}, {}, std::nullopt,
                                          oper_name_join(ir, scatternd_1->name(), "_update_concat"),
                                          {{"axis", static_cast<int64_t>(*indices_concat_axis)}})
                                         .name;
  scatternd_2->set_input(0, scatternd_1->input(0));
  scatternd_2->set_input(1, new_indices_name);
  scatternd_2->set_input(2, update_concat_);
  RuleResult res;
  res.nodes_rm = {scatternd_1};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
