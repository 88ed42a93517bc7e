// Exchanges of a Reshape with the Transpose behind it, and the head-splitting chains of
// attention blocks reordered so that their Reshape is one the NPU passes for free.
#include <algorithm>
#include <memory>

#include "api/rules/swap/swap_rules.h"
#include "api/vexo_utils/align.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

Tensor int64_vector(const std::vector<int64_t>& v) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v);
}

int64_t around(IRGraph& ir, const NodeProto& node, const std::string& op_type) {
  for (const auto& [t, n] : get_op_type_around_node(ir, node))
    if (t == op_type) return n;
  return 0;
}

bool has_single_reader(IRGraph& ir, const NodeProto& node) {
  return ir.next_nodes(node).size() == 1 && !is_model_output(ir, node.output(0));
}

}  // namespace

// Before:  x[1,6,4] -> Reshape -> [6,2,2] -> Transpose(1,2,0) -> y[2,2,6]
// After:   x -> Transpose(2,0,1) -> [4,1,6] -> Reshape -> y
// Only where the Transpose moves whole groups of the Reshape's axes, each in its own order.
RuleResult _p_swap_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  const NodeProto& reshape = *nodes[0];
  const NodeProto& transpose = *nodes[1];
  if (ir.next_nodes(reshape).size() != 1 || is_model_output(ir, transpose.output(0))) return {};

  const std::optional<IntShape> in_s = ishape_in_sweep(ir, reshape.input(0)), mid_s = ishape_in_sweep(ir, transpose.input(0)),
                                out_s = ishape_in_sweep(ir, transpose.output(0));
  const Perm perm = attr_ints(ir, transpose, "perm");
  if (!in_s || !mid_s || !out_s) return {};
  const Dims &in_shape = *in_s, &mid_shape = *mid_s, &out_shape = *out_s;
  Perm identity(perm.size());
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int64_t>(i);
  // Its entries index the middle shape: a model may carry any list.
  if (!is_perm_of(perm, mid_shape.size()) || perm == identity) return {};
  if (is_model_output(ir, reshape.output(0))) return {};

  if (around(ir, reshape, "Reshape") > 0 || around(ir, transpose, "Transpose") > 0) return {};
  std::optional<bool> swap;
  if (around(ir, reshape, "Transpose") > 1 || around(ir, transpose, "Reshape") > 1) swap = true;

  const bool bypass_before = reshape_is_bypass(ir, in_shape, mid_shape);
  const bool swap_dir_same =
      std::find(ir.node_swap_up.begin(), ir.node_swap_up.end(), transpose.name()) != ir.node_swap_up.end();
  if (bypass_before && !swap_dir_same && swap != true) return {};

  const Dims mid_shape_non_1 = without_unit_dims(mid_shape);
  // An all-1 middle leaves no group to move.
  if (mid_shape_non_1.empty()) return {};
  Perm perm_non_1;
  for (int64_t p : perm)
    if (mid_shape[static_cast<size_t>(p)] != 1) perm_non_1.push_back(p);
  Perm sorted = perm_non_1;
  std::sort(sorted.begin(), sorted.end());
  Perm rest;
  for (int64_t p : perm_non_1) rest.push_back(std::find(sorted.begin(), sorted.end(), p) - sorted.begin());

  const ReshapeParts ind_parts = seperate_independent_part_for_reshape(in_shape, mid_shape_non_1);
  for (const ReshapePart& part : ind_parts) {
    if (part.out_axes.size() <= 1) continue;
    Axes after;
    for (int64_t a : part.out_axes) after.push_back(std::find(rest.begin(), rest.end(), a) - rest.begin());
    if (!std::is_sorted(after.begin(), after.end())) return {};
  }

  Perm new_perm;
  while (!rest.empty()) {
    bool found = false;
    for (size_t num = 0; num < rest.size() && !found; ++num) {
      const Axes prefix(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(num + 1));
      for (const ReshapePart& part : ind_parts)
        if (part.out_axes == prefix) {
          new_perm.insert(new_perm.end(), part.in_axes.begin(), part.in_axes.end());
          rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(num + 1));
          found = true;
          break;
        }
    }
    if (!found) return {};
  }
  if (perm.size() == 4 && new_perm.size() != 4) return {};

  Dims mid_shape_new;
  for (int64_t p : new_perm) mid_shape_new.push_back(in_shape[static_cast<size_t>(p)]);
  if (!swap) {
    if (reshape_is_bypass(ir, mid_shape_new, out_shape))
      swap = true;
    else
      swap = bypass_before ? false : swap_dir_same;
  }
  if (!*swap) return {};
  // The new Reshape takes a constant target: one fed at run time would lose its only reader.
  if (leaves_graph_input_unread(ir, nodes, {reshape.input(0)})) return {};

  auto new_transpose = std::make_unique<NodeProto>(transpose);
  auto new_reshape = std::make_unique<NodeProto>(reshape);
  const std::string middle_name = oper_name_join(ir, reshape.output(0), "_sw");
  const std::string shape_const_name = oper_name_join(ir, reshape.input(1), "_sw");
  ir.set_attr(*new_transpose, "perm", AttrValue(new_perm));
  new_transpose->set_input(0, reshape.input(0));
  new_transpose->set_output(0, middle_name);
  ir.set_shape(middle_name, Shape(mid_shape_new.begin(), mid_shape_new.end()), true, true,
               ir.get_dtype(reshape.input(0)));
  new_reshape->set_input(0, middle_name);
  new_reshape->set_output(0, transpose.output(0));
  ir.set_const(shape_const_name, int64_vector(out_shape));
  new_reshape->set_input(1, shape_const_name);

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_transpose));
  res.nodes_add.push_back(std::move(new_reshape));
  return res;
}

namespace {

// Whether Reshape then Transpose(perm) of a [N, C, 1, 1] tensor puts each element where a
// Reshape of the same tensor laid out as [1, C, 1, N] puts it: the rewrite's one condition,
// checked element by element since sizes alone leave the batch's place open.
bool batch_goes_last(const Dims& in_shape, const Dims& mid_shape, const Perm& perm) {
  const int64_t n = in_shape[0], c = in_shape[1];
  if (n <= 0 || c <= 0 || n * c > (int64_t{1} << 22)) return false;
  Dims out_shape(4), mid_strides(4, 1);
  for (size_t k = 0; k < 4; ++k) out_shape[k] = mid_shape[static_cast<size_t>(perm[k])];
  for (size_t k = 3; k > 0; --k) mid_strides[k - 1] = mid_strides[k] * mid_shape[k];
  Dims idx(4, 0);
  for (int64_t o = 0; o < n * c; ++o) {
    // `o` in the Transpose's output is element `src` of the [N, C] data; the rewrite reads
    // element (o % N, o / N) there.
    int64_t src = 0;
    for (size_t k = 0; k < 4; ++k) src += idx[k] * mid_strides[static_cast<size_t>(perm[k])];
    if (src != (o % n) * c + o / n) return false;
    for (size_t k = 4; k-- > 0;) {
      if (++idx[k] < out_shape[k]) break;
      idx[k] = 0;
    }
  }
  return true;
}

}  // namespace

// Before:  x[N,C,1,1] -> Conv 1x1 -> [N,C',1,1] -> Reshape -> [N,h,e,1] -> Transpose(1,2,3,0) -> y[h,e,1,N]
// After:   x -> Transpose(3,1,2,0) -> [1,C,1,N] -> Conv 1x1 -> [1,C',1,N] -> Reshape -> y
// The rows carried in the batch run as one Conv over the width; the closing Reshape only
// splits the channels, which the NPU passes for free.
RuleResult _p_swap_conv_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  const NodeProto& conv = *nodes[0];
  const NodeProto& reshape = *nodes[1];
  const NodeProto& transpose = *nodes[2];
  if (!has_single_reader(ir, reshape) || !has_single_reader(ir, conv)) return {};

  const std::optional<IntShape> conv_in = known_ishape(ir, conv.input(0)), rs_in = known_ishape(ir, reshape.input(0)),
                                tp_in = known_ishape(ir, transpose.input(0)),
                                tp_out = known_ishape(ir, transpose.output(0));
  if (!conv_in || !rs_in || !tp_in || !tp_out) return {};
  const Dims &conv_in_shape = *conv_in, &reshape_in_shape = *rs_in, &transpose_in_shape = *tp_in,
             &transpose_out_shape = *tp_out;
  if (conv_in_shape.size() != 4 || reshape_in_shape.size() != 4 || transpose_in_shape.size() != 4) return {};
  if (conv_in_shape[2] != 1 || conv_in_shape[3] != 1 || conv_in_shape[0] == 1) return {};
  if (transpose_out_shape.size() != 4 || transpose_out_shape[2] != 1) return {};

  const bool kernel_shape_11 = attr_ints(ir, conv, "kernel_shape") == std::vector<int64_t>{1, 1};
  const bool dilations_11 = attr_ints(ir, conv, "dilations") == std::vector<int64_t>{1, 1};
  const bool pads_0000 = attr_ints(ir, conv, "pads") == std::vector<int64_t>{0, 0, 0, 0};
  const bool strides_11 = attr_ints(ir, conv, "strides") == std::vector<int64_t>{1, 1};
  if (!kernel_shape_11 || !dilations_11 || !pads_0000 || !strides_11) return {};

  const ReshapeParts idx_map =
      seperate_independent_part_for_reshape(without_unit_dims(reshape_in_shape), without_unit_dims(transpose_in_shape));
  if (idx_map.size() != 2) return {};
  const ReshapePart batch_alone{{0}, {0}};
  if (!(idx_map[0] == batch_alone) && idx_map[1].out_axes.size() != 2) return {};

  const Perm perm = attr_ints(ir, transpose, "perm");
  if (!is_perm_of(perm, 4)) return {};
  if (transpose_out_shape[0] * transpose_out_shape[1] != reshape_in_shape[1] || perm[0] > perm[1]) return {};
  if (!batch_goes_last(reshape_in_shape, transpose_in_shape, perm)) return {};

  Graph g(ir);
  const std::string tp_ =
      g.op("Transpose", {conv.input(0)}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(Perm{3, 1, 2, 0})}})
          .name;
  auto new_conv = std::make_unique<NodeProto>(conv);
  new_conv->set_input(0, tp_);
  new_conv->set_output(0, oper_name_join(ir, conv.output(0), "_sw"));
  const std::string conv_out = new_conv->output(0);
  g.nodes.push_back(std::move(new_conv));
  g.op("Reshape", {conv_out, int64_vector(transpose_out_shape)}, OpOutputs::of(transpose.output(0)));

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  a, b -> exDotProduct -> [d0,N,1,M] -> Transpose(p) -> Reshape -> y   (two sizes: N, d0*M)
// After:   b, a -> exDotProduct -> [d0,M,1,N] -> Reshape [1,d0*M,1,N] -> Transpose(q) -> y
// The exchanged product keeps d0 and M together in memory, so the Reshape only merges the
// two leading axes and the Transpose that follows places N and d0*M where y has them.
RuleResult _p_swap_exdotproduct_transpose_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  const NodeProto& dot = *nodes[0];
  const NodeProto& transpose = *nodes[1];
  const NodeProto& reshape = *nodes[2];
  const std::optional<IntShape> tp_in = known_ishape(ir, transpose.input(0)),
                                rs_in = known_ishape(ir, reshape.input(0)), rs_out = known_ishape(ir, reshape.output(0));
  if (!tp_in || !rs_in || !rs_out) return {};
  const Dims &transpose_in_shape = *tp_in, &reshape_in_shape = *rs_in, &reshape_out_shape = *rs_out;
  if (transpose_in_shape.size() != 4 || reshape_in_shape.size() != 4 || reshape_out_shape.size() != 4) return {};
  if (transpose_in_shape[2] != 1) return {};
  if (dot.input_size() < 2 || ir.consts.count(dot.input(0))) return {};
  if (ir.next_nodes(dot).size() != 1 || ir.pre_nodes(transpose).size() != 1 || is_model_output(ir, dot.output(0)) ||
      is_model_output(ir, transpose.output(0)))
    return {};

  const int64_t out_n = transpose_in_shape[1], out_m = transpose_in_shape[3];
  const Perm perm = attr_ints(ir, transpose, "perm");
  if (!is_perm_of(perm, 4)) return {};
  const auto index = [&](int64_t v) { return std::find(perm.begin(), perm.end(), v) - perm.begin(); };
  const Dims out_non_1 = without_unit_dims(reshape_out_shape);
  if (out_non_1.size() != 2 || std::find(out_non_1.begin(), out_non_1.end(), out_n) == out_non_1.end() ||
      index(0) > index(3))
    return {};
  const ReshapeParts ind_parts = seperate_independent_part_for_reshape(reshape_in_shape, out_non_1);
  if (ind_parts.size() != 2) return {};
  // Sizes alone cannot tell N from d0 or M when they are equal: the part taken for N must
  // cover the axis that holds N and no other axis larger than 1.
  const int64_t n_axis = index(1);
  int n_part = -1;
  for (int i = 0; i < 2; ++i) {
    const Axes& in_axes = ind_parts[static_cast<size_t>(i)].in_axes;
    if (std::find(in_axes.begin(), in_axes.end(), n_axis) == in_axes.end()) continue;
    for (int64_t a : in_axes)
      if (a != n_axis && reshape_in_shape[static_cast<size_t>(a)] != 1) return {};
    n_part = i;
  }
  if (n_part < 0) return {};
  if (dot.input_size() > 2 && !dot.input(2).empty() && !ir.consts.count(dot.input(2))) return {};
  // The new Reshape takes a constant target: one fed at run time would lose its only reader.
  if (leaves_graph_input_unread(ir, nodes, {dot.input(0), dot.input(1)})) return {};

  // The new Transpose: y's N axis from axis 3, its d0*M axis from axis 1, its 1-axes from 0 and 2.
  Perm new_tp_perm;
  int non_1_seen = 0, ones_seen = 0;
  for (int64_t d : reshape_out_shape)
    if (d != 1)
      new_tp_perm.push_back(non_1_seen++ == n_part ? 3 : 1);
    else
      new_tp_perm.push_back(ones_seen++ == 0 ? 0 : 2);
  const std::string shape_name = oper_name_join(ir, reshape.input(1), "_sw");
  const std::string rs_out_name = oper_name_join(ir, reshape.output(0), "_sw");
  std::optional<Tensor> c_new;
  if (dot.input_size() > 2 && !dot.input(2).empty()) {
    const Tensor c = *ir.get_const(dot.input(2));
    if (c.ndim() > 4) return {};
    Tensor::Shape filled(4 - c.ndim(), 1);
    filled.insert(filled.end(), c.shape().begin(), c.shape().end());
    c_new = transpose_const(c.reshape(filled), {0, 3, 2, 1});
  }

  auto new_dot = std::make_unique<NodeProto>(dot);
  new_dot->set_input(0, dot.input(1));
  new_dot->set_input(1, dot.input(0));
  const Dims dot_out{transpose_in_shape[0], out_m, 1, out_n};
  ir.set_shape(new_dot->output(0), Shape(dot_out.begin(), dot_out.end()));
  if (c_new) ir.set_const(rewrite_const_input(ir, *new_dot, 2, "_sw", quant_tab), *c_new);

  auto new_reshape = std::make_unique<NodeProto>(reshape);
  new_reshape->set_input(0, new_dot->output(0));
  new_reshape->set_input(1, shape_name);
  new_reshape->set_output(0, rs_out_name);
  ir.set_const(shape_name, int64_vector({1, dot_out[0] * out_m, 1, out_n}));

  auto new_tp = std::make_unique<NodeProto>(transpose);
  new_tp->set_input(0, rs_out_name);
  new_tp->set_output(0, reshape.output(0));
  ir.set_attr(*new_tp, "perm", AttrValue(new_tp_perm));

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_dot));
  res.nodes_add.push_back(std::move(new_reshape));
  res.nodes_add.push_back(std::move(new_tp));
  return res;
}

// Before:  x[1,3,4,5] -> Transpose(0,2,3,1) -> [1,4,5,3] -> Reshape -> y[1,20,3,1]
// After:   x -> Reshape -> [3,20,1,1] -> Transpose(3,1,0,2) -> y
// The Reshape's blocks (runs of axes it merges or splits) must each come from consecutive
// axes of x, in order; the new Transpose then puts whole blocks where y has them.
RuleResult _p_swap_transpose_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  const NodeProto& transpose = *nodes[0];
  const NodeProto& reshape = *nodes[1];
  if (ir.next_nodes(transpose).size() != 1 || is_model_output(ir, reshape.output(0))) return {};
  const std::optional<IntShape> in_s = ishape_in_sweep(ir, transpose.input(0)), mid_s = ishape_in_sweep(ir, reshape.input(0)),
                                out_s = ishape_in_sweep(ir, reshape.output(0));
  if (!in_s || !mid_s || !out_s || in_s->size() != 4 || mid_s->size() != 4 || out_s->size() != 4) return {};
  const Dims &in_shape = *in_s, &mid_shape = *mid_s, &out_shape = *out_s;
  const Perm perm = attr_ints(ir, transpose, "perm");
  Perm identity(perm.size());
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int64_t>(i);
  if (!is_perm_of(perm, 4) || perm == identity || is_model_output(ir, transpose.output(0))) return {};

  if (around(ir, transpose, "Transpose") > 0 || around(ir, reshape, "Reshape") > 0) return {};
  const bool bypass_before = reshape_is_bypass(ir, mid_shape, out_shape);
  const bool swap_dir_same =
      std::find(ir.node_swap_up.begin(), ir.node_swap_up.end(), transpose.name()) == ir.node_swap_up.end();
  if (bypass_before && !swap_dir_same) return {};
  std::optional<bool> swap;
  if (around(ir, transpose, "Reshape") > 1 || around(ir, reshape, "Transpose") > 1) swap = true;

  const Dims mid_shape_non_1 = without_unit_dims(mid_shape), out_shape_non_1 = without_unit_dims(out_shape);
  if (mid_shape_non_1.empty()) return {};
  Perm perm_non_1;
  for (size_t i = 0; i < perm.size(); ++i)
    if (mid_shape[i] != 1) perm_non_1.push_back(perm[i]);
  Perm sorted = perm_non_1;
  std::sort(sorted.begin(), sorted.end());
  Perm reindex;
  for (int64_t p : perm_non_1) reindex.push_back(std::find(sorted.begin(), sorted.end(), p) - sorted.begin());

  const size_t k = mid_shape_non_1.size();
  const ReshapeParts ind_parts = seperate_independent_part_for_reshape(mid_shape_non_1, out_shape_non_1);
  std::vector<Axes> perm_slots(k), shape_slots(k);
  for (const ReshapePart& part : ind_parts) {
    Axes idx_before_perm;
    for (int64_t a : part.in_axes) idx_before_perm.push_back(reindex[static_cast<size_t>(a)]);
    for (size_t i = 1; i < idx_before_perm.size(); ++i)
      if (idx_before_perm[i] - idx_before_perm[i - 1] != 1) return {};
    const size_t slot = static_cast<size_t>(idx_before_perm[0]);
    perm_slots[slot] = part.out_axes;
    shape_slots[slot].clear();
    for (int64_t a : part.out_axes) shape_slots[slot].push_back(out_shape_non_1[static_cast<size_t>(a)]);
  }
  Axes new_perm_inverse;
  Dims new_mid_shape;
  for (size_t i = 0; i < k; ++i) {
    new_perm_inverse.insert(new_perm_inverse.end(), perm_slots[i].begin(), perm_slots[i].end());
    new_mid_shape.insert(new_mid_shape.end(), shape_slots[i].begin(), shape_slots[i].end());
  }
  Perm new_perm(new_perm_inverse.size());
  for (size_t i = 0; i < new_perm.size(); ++i)
    new_perm[i] = std::find(new_perm_inverse.begin(), new_perm_inverse.end(), static_cast<int64_t>(i)) -
                  new_perm_inverse.begin();
  if (dims_prod(new_mid_shape) != dims_prod(out_shape)) return {};

  const size_t num_of_1_to_insert = out_shape.size() - out_shape_non_1.size();
  if (num_of_1_to_insert > 0) {
    if (new_mid_shape.size() == 3 && num_of_1_to_insert == 1) {
      new_mid_shape.insert(new_mid_shape.begin() + 2, 1);
      std::replace(new_perm.begin(), new_perm.end(), int64_t{2}, int64_t{3});
    } else {
      new_mid_shape.insert(new_mid_shape.end(), num_of_1_to_insert, 1);
    }
    std::vector<int64_t> idx_of_1;
    for (size_t i = 0; i < new_mid_shape.size(); ++i)
      if (new_mid_shape[i] == 1) idx_of_1.push_back(static_cast<int64_t>(i));
    for (size_t i = 0; i < out_shape.size(); ++i) {
      if (out_shape[i] != 1) continue;
      if (idx_of_1.empty() || i > new_perm.size()) return {};
      new_perm.insert(new_perm.begin() + static_cast<std::ptrdiff_t>(i), idx_of_1.back());
      idx_of_1.pop_back();
    }
  }
  if (new_perm.size() != perm.size()) return {};

  if (!swap) {
    if (reshape_is_bypass(ir, in_shape, new_mid_shape))
      swap = true;
    else
      swap = bypass_before ? false : swap_dir_same;
  }
  if (!*swap) return {};
  // The new Reshape takes a constant target: one fed at run time would lose its only reader.
  if (leaves_graph_input_unread(ir, nodes, {transpose.input(0)})) return {};

  auto new_reshape = std::make_unique<NodeProto>(reshape);
  auto new_transpose = std::make_unique<NodeProto>(transpose);
  ir.set_attr(*new_transpose, "perm", AttrValue(new_perm));
  const std::string middle_name = oper_name_join(ir, transpose.output(0), "_sw");
  new_transpose->set_input(0, middle_name);
  new_transpose->set_output(0, reshape.output(0));
  new_reshape->set_input(0, transpose.input(0));
  new_reshape->set_output(0, middle_name);
  const std::string shape_const_name = oper_name_join(ir, reshape.input(1), "_sw");
  new_reshape->set_input(1, shape_const_name);
  ir.set_const(shape_const_name, int64_vector(new_mid_shape));

  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_reshape));
  res.nodes_add.push_back(std::move(new_transpose));
  return res;
}

}  // namespace vexo::rules_swap
