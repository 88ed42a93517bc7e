// Gathers folded into what surrounds them: into another Gather, into the constant weight of
// the Conv or exDotProduct feeding them, into a Reshape's merged axis, into a ScatterND.
#include <algorithm>
#include <set>

#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/reshape_parts.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

// The 1-D constant indices of a Gather, or nullopt.
std::optional<Tensor> indices_1d(const IRGraph& ir, const NodeProto& gather) {
  if (gather.input_size() < 2 || !ir.consts.count(gather.input(1))) return std::nullopt;
  std::optional<Tensor> idx = ir.get_const(gather.input(1));
  if (!idx || idx->ndim() != 1 || !utils_num::is_integer(idx->dtype())) return std::nullopt;
  return idx;
}

}  // namespace

// Before:  X -> Gather(axis a, i) -> Gather(axis b, j) -> Reshape(merges a and b) -> Y
// After:   X -> Reshape(merges a and b at full size) -> Gather(i·|b| + j on the merged axis) -> Y
RuleResult _p_fuse_gather_gather_reshape(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* gather_0 = nodes[0];
  NodeProto* gather_1 = nodes[1];
  NodeProto* reshape = nodes[2];
  if (gather_1->input(0) != gather_0->output(0) || reshape->input(0) != gather_1->output(0)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, reshape->input(0));
  if (!in_shape) return {};
  const std::optional<IntShape> out_shape = known_ishape(ir, reshape->output(0));
  if (!out_shape) return {};
  // A target fed at run time leaves the recorded output shape unchecked: one of another
  // element count is no shape the Reshape makes.
  if (dims_prod(*in_shape) != dims_prod(*out_shape)) return {};
  // The 1-D indices keep the rank: both axes count from the end of the same shape.
  const std::optional<int64_t> axis_0 = axis_of_rank(ir.get_attr(*gather_0, "axis").as_int(), in_shape->size());
  const std::optional<int64_t> axis_1 = axis_of_rank(ir.get_attr(*gather_1, "axis").as_int(), in_shape->size());
  if (!axis_0 || !axis_1 || *axis_0 == *axis_1) return {};
  const int64_t gather_0_axis = *axis_0, gather_1_axis = *axis_1;
  const ReshapeParts ind_parts = seperate_independent_part_for_reshape(*in_shape, *out_shape);
  const ReshapePart* part = nullptr;
  for (const ReshapePart& p : ind_parts) {
    const auto has = [&](int64_t a) { return std::find(p.in_axes.begin(), p.in_axes.end(), a) != p.in_axes.end(); };
    if (has(gather_0_axis) && has(gather_1_axis) && p.out_axes.size() == 1) {
      part = &p;
      break;
    }
  }
  if (!part) return {};
  const Axes& src_axes = part->in_axes;
  if (src_axes.size() != 2)
    for (int64_t a : src_axes)
      if (a != gather_0_axis && a != gather_1_axis && (*in_shape)[static_cast<size_t>(a)] != 1) return {};
  const std::optional<Tensor> idx_0 = indices_1d(ir, *gather_0);
  const std::optional<Tensor> idx_1 = indices_1d(ir, *gather_1);
  if (!idx_0 || !idx_1) return {};
  const std::optional<IntShape> gather_in_shape = known_ishape(ir, gather_0->input(0));
  if (!gather_in_shape || gather_in_shape->size() != in_shape->size()) return {};
  const bool first_is_0 = gather_0_axis < gather_1_axis;
  const int64_t first_axis = first_is_0 ? gather_0_axis : gather_1_axis;
  const int64_t second_axis = first_is_0 ? gather_1_axis : gather_0_axis;
  const int64_t size_of_first_gather_dim = (*gather_in_shape)[static_cast<size_t>(first_axis)];
  const int64_t size_of_second_gather_dim = (*gather_in_shape)[static_cast<size_t>(second_axis)];
  // Indices counted from the end are brought into range first; out of range declines.
  auto in_range = [](std::vector<int64_t> v, int64_t dim) -> std::optional<std::vector<int64_t>> {
    for (int64_t& x : v) {
      if (x < 0) x += dim;
      if (x < 0 || x >= dim) return std::nullopt;
    }
    return v;
  };
  const std::optional<std::vector<int64_t>> idx_first =
      in_range(const_ints(first_is_0 ? *idx_0 : *idx_1), size_of_first_gather_dim);
  const std::optional<std::vector<int64_t>> idx_second =
      in_range(const_ints(first_is_0 ? *idx_1 : *idx_0), size_of_second_gather_dim);
  if (!idx_first || !idx_second) return {};
  std::vector<int64_t> new_idx;
  for (int64_t a : *idx_first)
    for (int64_t b : *idx_second) new_idx.push_back(a * size_of_second_gather_dim + b);
  if (std::set<int64_t>(new_idx.begin(), new_idx.end()).size() != new_idx.size()) return {};

  const int64_t new_axis = part->out_axes[0];
  IntShape new_reshape_out_shape = *out_shape;
  int64_t merged = 1;
  for (int64_t a : src_axes) merged *= (*gather_in_shape)[static_cast<size_t>(a)];
  new_reshape_out_shape[static_cast<size_t>(new_axis)] = merged;
  // The combined indices keep the index constants' integer type.
  const DType idx_type = utils_num::promote(idx_0->dtype(), idx_1->dtype());
  const Tensor new_idx_t =
      utils_num::from_int64s(new_idx, DType::INT64, Tensor::Shape{static_cast<int64_t>(new_idx.size())}, idx_type);
  // The Reshape's target goes with it: one fed at run time would lose its reader.
  if (leaves_graph_input_unread(ir, nodes, {gather_0->input(0)})) return {};

  Graph g(ir);
  const std::string rs_ = g.op("Reshape", {gather_0->input(0), new_reshape_out_shape}).name;
  g.op("Gather", {rs_, new_idx_t}, OpOutputs::of(reshape->output(0)), std::nullopt, gather_0->name(),
       {{"axis", new_axis}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X -> Gather(axis a, i) -> Gather(axis a, j) -> Y
// After:   X -> Gather(axis a, i[j]) -> Y
RuleResult _p_fuse_two_gather(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* gather_0 = nodes[0];
  NodeProto* gather_1 = nodes[1];
  const int64_t axis = ir.get_attr(*gather_0, "axis").as_int();
  if (axis != ir.get_attr(*gather_1, "axis").as_int()) return {};
  if (gather_0->input_size() < 2 || gather_1->input_size() < 2) return {};
  if (!ir.consts.count(gather_0->input(1)) || !ir.consts.count(gather_1->input(1))) return {};
  if (gather_1->input(0) != gather_0->output(0)) return {};
  const std::optional<Tensor> idx_0 = ir.get_const(gather_0->input(1));
  const std::optional<Tensor> idx_1 = ir.get_const(gather_1->input(1));
  if (!idx_0 || !idx_1 || idx_0->ndim() == 0 || idx_1->ndim() == 0) return {};
  // A negative axis names another dimension once the first Gather changed the rank.
  if (axis < 0 && idx_0->ndim() != 1) return {};
  // The composed index runs on X: each first index must lie on X's axis (from the end when
  // negative), or the one Gather would run where the first is refused.
  const std::optional<IntShape> x_shape = known_ishape(ir, gather_0->input(0));
  if (!x_shape) return {};
  const std::optional<int64_t> x_axis = axis_of_rank(axis, x_shape->size());
  if (!x_axis) return {};
  const int64_t dim = (*x_shape)[static_cast<size_t>(*x_axis)];
  for (const int64_t i : utils_num::to_int64s(*idx_0))
    if (i < -dim || i >= dim) return {};
  const std::optional<Tensor> taken = take_along(*idx_0, utils_num::to_int64s(*idx_1), 0);
  if (!taken) return {};
  Tensor::Shape new_shape = idx_1->shape();
  new_shape.insert(new_shape.end(), idx_0->shape().begin() + 1, idx_0->shape().end());
  const Tensor new_idx = taken->reshape(new_shape);

  auto new_gather = std::make_unique<NodeProto>(*gather_1);
  new_gather->set_input(0, gather_0->input(0));
  const std::string idx_name = oper_name_join(ir, gather_1->input(1), "_fuse");
  new_gather->set_input(1, idx_name);
  ir.set_const(idx_name, new_idx);
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_gather));
  return res;
}

// Before:  X -> Conv(W, B) -> Gather(axis 1, i) -> Y
// After:   X -> Conv(W[i], B[i]) -> Y      (the Conv computes only the picked channels)
RuleResult _p_fuse_conv_gather(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* conv = nodes[0];
  NodeProto* gather = nodes[1];
  const std::optional<IntShape> conv_out_shape = known_ishape(ir, conv->output(0));
  const int64_t gather_axis = ir.get_attr(*gather, "axis").as_int();
  const std::optional<Tensor> gather_indices = indices_1d(ir, *gather);
  if (gather_axis != 1) return {};
  if (!gather_indices) return {};
  if (!conv_out_shape || conv_out_shape->size() != 4) return {};
  for (int i = 1; i < conv->input_size(); ++i)
    if (!ir.consts.count(conv->input(i))) return {};
  if (is_model_output(ir, conv->output(0))) return {};
  if (ir.next_nodes(*conv).size() != 1 || gather->input(0) != conv->output(0)) return {};
  // A grouped Conv would read other input channels for the picked outputs.
  if (ir.get_attr(*conv, "group").as_int() != 1) return {};
  const std::vector<int64_t> conv_kernel = attr_ints(ir, *conv, "kernel_shape");
  const std::vector<int64_t> idx = const_ints(*gather_indices);
  const auto n_idx = static_cast<int64_t>(idx.size());
  if (conv_kernel != std::vector<int64_t>{1, 1} &&
      static_cast<double>(n_idx) > static_cast<double>((*conv_out_shape)[1]) * 1.2)
    return {};
  const std::optional<Tensor> weight = ir.get_const(conv->input(1));
  if (!weight) return {};
  const std::optional<Tensor> new_weight = take_along(*weight, idx, 0);
  if (!new_weight) return {};
  std::optional<Tensor> new_bias;
  if (conv->input_size() == 3) {
    const std::optional<Tensor> bias = ir.get_const(conv->input(2));
    if (!bias) return {};
    new_bias = take_along(*bias, idx, 0);
    if (!new_bias) return {};
  }
  OpAttrs attrs;
  for (const auto& a : conv->attribute()) attrs.push_back({a.name(), ir.get_attr(*conv, a.name())});

  Graph g(ir);
  std::vector<OpInput> in_list = {conv->input(0), *new_weight};
  if (new_bias) in_list.push_back(*new_bias);
  g.op("Conv", in_list, OpOutputs::of(gather->output(0)), std::nullopt, conv->name(), attrs);
  if (n_idx != (*conv_out_shape)[1]) {
    const IntShape new_out_shape = {(*conv_out_shape)[0], n_idx, (*conv_out_shape)[2], (*conv_out_shape)[3]};
    ir.set_shape(gather->output(0), to_shape(new_out_shape), false);
  }
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

namespace {

// A constant rewritten in place to a pick of its channels: a record of one range still
// covers the picked values; per-channel lists would no longer line up with the channels,
// so such a record goes: no range rather than a wrong one.
void drop_channel_record(QuantTab& quant_tab, const std::string& name) {
  auto it = quant_tab.find(name);
  if (it == quant_tab.end()) return;
  const QPar& par = it->second;
  if (par.min.size() > 1 || par.max.size() > 1 || par.scale.size() > 1 || par.zero_point.size() > 1 || par.w_int)
    quant_tab.erase(name);
}

}  // namespace

void drop_moved_channel_record(QuantTab& quant_tab, const std::string& name, const std::vector<int64_t>& old_shape,
                               const std::vector<int64_t>& new_shape) {
  auto long_axes = [](const std::vector<int64_t>& s) {
    return std::count_if(s.begin(), s.end(), [](int64_t d) { return d > 1; });
  };
  if (long_axes(old_shape) <= 1 && long_axes(new_shape) <= 1) return;
  drop_channel_record(quant_tab, name);
}

// Before:  F, W(constant) -> exDotProduct [-> C] -> Gather(axis picked by W alone, i) -> Y
// After:   F, W[i] -> exDotProduct [-> C[i]] -> Y
RuleResult _p_fuse_exdotproduct_gather(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* exdotproduct = nodes[0];
  NodeProto* gather = nodes[1];
  if (exdotproduct->input_size() < 2 || gather->input(0) != exdotproduct->output(0)) return {};
  const std::optional<IntShape> in_0_shape = known_ishape(ir, exdotproduct->input(0));
  const std::optional<IntShape> in_1_shape = known_ishape(ir, exdotproduct->input(1));
  const int64_t gather_axis = ir.get_attr(*gather, "axis").as_int();
  const std::optional<Tensor> indices = indices_1d(ir, *gather);
  const bool has_bias = exdotproduct->input_size() > 2 && !exdotproduct->input(2).empty();
  const bool const_bias = has_bias && ir.consts.count(exdotproduct->input(2));
  const std::optional<IntShape> bias_shape =
      has_bias ? known_ishape(ir, exdotproduct->input(2)) : std::optional<IntShape>{};
  if (!indices) return {};
  if (is_model_output(ir, exdotproduct->output(0))) return {};
  if (ir.next_nodes(*exdotproduct).size() != 1) return {};
  // The third input is read in the output's layout: only a 4-D one lines up by axis.
  if (has_bias && (!bias_shape || bias_shape->size() != 4)) return {};
  if (gather_axis < 0 || gather_axis > 3) return {};
  if (has_bias && !const_bias && (*bias_shape)[static_cast<size_t>(gather_axis)] != 1) return {};
  const size_t const_idx = ir.consts.count(exdotproduct->input(0)) ? 0 : 1;
  if (!ir.consts.count(exdotproduct->input(static_cast<int>(const_idx)))) return {};
  if (!in_0_shape || !in_1_shape || in_0_shape->size() != 4 || in_1_shape->size() != 4) return {};
  const IntShape& const_shape = const_idx == 0 ? *in_0_shape : *in_1_shape;
  const IntShape& feature_shape = const_idx == 0 ? *in_1_shape : *in_0_shape;
  const bool const_provide_batch = const_shape[0] > feature_shape[0];
  const bool mergeable = (gather_axis == 1 && const_idx == 0) || (gather_axis == 3 && const_idx == 1) ||
                         (const_provide_batch && gather_axis == 0);
  if (!mergeable) return {};
  const std::vector<int64_t> idx = const_ints(*indices);
  const std::optional<Tensor> weight = ir.get_const(exdotproduct->input(static_cast<int>(const_idx)));
  if (!weight) return {};
  const std::optional<Tensor> new_const = take_along(*weight, idx, gather_axis == 0 ? 0 : 3);
  if (!new_const) return {};
  std::optional<Tensor> new_bias;
  if (const_bias && (*bias_shape)[static_cast<size_t>(gather_axis)] != 1) {
    const std::optional<Tensor> bias = ir.get_const(exdotproduct->input(2));
    if (!bias) return {};
    new_bias = take_along(*bias, idx, static_cast<size_t>(gather_axis));
    if (!new_bias) return {};
  }

  auto new_exdotproduct = std::make_unique<NodeProto>(*exdotproduct);
  // The copy stands for the matched node, so a constant only it reads is rewritten in
  // place; one other nodes read too is copied first.
  const std::string w_name =
      rewrite_const_input(ir, *new_exdotproduct, const_idx, const_idx == 0 ? "_a" : "_b", quant_tab);
  ir.set_const(w_name, *new_const);
  drop_channel_record(quant_tab, w_name);
  new_exdotproduct->set_output(0, gather->output(0));
  if (new_bias) {
    const std::string b_name = rewrite_const_input(ir, *new_exdotproduct, 2, "_c", quant_tab);
    ir.set_const(b_name, *new_bias);
    drop_channel_record(quant_tab, b_name);
  }
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(new_exdotproduct));
  return res;
}

// Before:  X -> Gather(axis a, g) -> Add(y) -> ScatterND(X, indices of g) -> Y
// After:   X -> ScatterND(X, indices, y, reduction "add") -> Y
// The ScatterND tuples must address exactly the gathered positions, each once: a repeated
// position takes one write before, every update after.
RuleResult _p_fuse_to_reduction_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* gather = nodes[0];
  NodeProto* reduction_op = nodes[1];
  NodeProto* scatternd = nodes[2];
  if (gather->input_size() < 2 || scatternd->input_size() < 3 || reduction_op->input_size() < 2) return {};
  const bool replace_relationship =
      gather->input(0) == scatternd->input(0) && reduction_op->output(0) == scatternd->input(2);
  const bool all_indices_const = ir.consts.count(gather->input(1)) && ir.consts.count(scatternd->input(1));
  const auto shape_of = [&](const std::string& n) { return ir.get_shape(n).value_or(Shape{}); };
  const bool no_broadcast_reduction = shape_of(reduction_op->input(0)) == shape_of(reduction_op->output(0)) &&
                                      shape_of(reduction_op->input(1)) == shape_of(reduction_op->output(0));
  const bool single_branch = ir.next_nodes(*gather).size() == 1 && !is_model_output(ir, gather->output(0)) &&
                             ir.next_nodes(*reduction_op).size() == 1 &&
                             !is_model_output(ir, reduction_op->output(0));
  if (!replace_relationship || !all_indices_const || !no_broadcast_reduction || !single_branch) return {};
  // The reduction attribute exists from opset 16 on.
  if (ir.opset < 16) return {};
  // A ScatterND that already reduces would lose its own reduction.
  if (attr_str(ir, *scatternd, "reduction").value_or("none") != "none") return {};
  // onnxruntime adds no 16-bit floats in a ScatterND.
  const std::optional<DType> dtype = ir.get_dtype(scatternd->input(0));
  if (!dtype || *dtype == DType::FLOAT16 || *dtype == DType::BFLOAT16) return {};
  if (reduction_op->input(0) == gather->output(0) && reduction_op->input(1) == gather->output(0)) return {};
  const std::optional<Tensor> gather_indices = ir.get_const(gather->input(1));
  const std::optional<Tensor> scatternd_indices = ir.get_const(scatternd->input(1));
  const int64_t gather_axis = ir.get_attr(*gather, "axis").as_int();
  const std::optional<IntShape> data_shape = known_ishape(ir, gather->input(0));
  if (!gather_indices || !scatternd_indices || !data_shape || gather_axis < 0 || gather_indices->ndim() != 1) return {};
  if (gather_axis >= static_cast<int64_t>(data_shape->size())) return {};
  const Tensor::Shape& s_shape = scatternd_indices->shape();
  if (s_shape.empty() || s_shape.back() < gather_axis + 1) return {};
  if (s_shape.back() != gather_axis + 1) return {};
  const int64_t dim = (*data_shape)[static_cast<size_t>(gather_axis)];
  std::vector<int64_t> g_idx = const_ints(*gather_indices);
  for (int64_t& x : g_idx) {
    if (x < 0) x += dim;
    if (x < 0 || x >= dim) return {};
  }
  if (std::set<int64_t>(g_idx.begin(), g_idx.end()).size() != g_idx.size()) return {};
  // Tuples over the leading axes in row-major order, the gathered axis taking g.
  Tensor::Shape expect(data_shape->begin(), data_shape->begin() + gather_axis);
  expect.push_back(static_cast<int64_t>(g_idx.size()));
  expect.push_back(gather_axis + 1);
  if (s_shape != expect) return {};
  const std::vector<int64_t> tuples = const_ints(*scatternd_indices);
  const size_t k = static_cast<size_t>(gather_axis + 1);
  for (size_t t = 0; t * k < tuples.size(); ++t) {
    size_t rest = t;
    for (size_t m = k; m-- > 0;) {
      const int64_t extent = static_cast<int64_t>(expect[m]);
      const int64_t pos = static_cast<int64_t>(rest % static_cast<size_t>(extent));
      rest /= static_cast<size_t>(extent);
      int64_t want = m + 1 == k ? g_idx[static_cast<size_t>(pos)] : pos;
      int64_t got = tuples[t * k + m];
      if (got < 0) got += (*data_shape)[m];
      if (got != want) return {};
    }
  }
  const int external_input_index = reduction_op->input(0) == gather->output(0) ? 1 : 0;

  auto reduction_scatternd = std::make_unique<NodeProto>(*scatternd);
  reduction_scatternd->set_input(2, reduction_op->input(external_input_index));
  std::string reduction = reduction_op->op_type();
  std::transform(reduction.begin(), reduction.end(), reduction.begin(), [](unsigned char c) { return std::tolower(c); });
  ir.set_attr(*reduction_scatternd, "reduction", AttrValue(reduction));
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add.push_back(std::move(reduction_scatternd));
  return res;
}

}  // namespace vexo::rules_reduce
