// Channel-selection convolutions (group-1 1x1 Convs with 0/1 weights that only move
// channels, which the channel-alignment pass puts beside unaligned Concats and Splits)
// folded into the convolutions on either side.
#include <algorithm>
#include <cmath>
#include <memory>

#include "api/model_net/graph_edit_readers.h"
#include "api/rules/conv/conv_rules.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_conv {

using namespace vexo::rules;

namespace {

const std::vector<std::string> activation_op = {"Relu", "Sigmoid", "HardSigmoid", "exHardSelfGate", "exSelfGate",
                                                "Tanh", "LeakyRelu", "PRelu", "Clip", "Cos", "Sin"};

bool _check_group_1(const IRGraph& ir, const NodeProto& conv) {
  const AttrValue group = ir.get_attr(conv, "group");
  return !group.is_none() && group.as_int() == 1;
}

// Only default strides, pads and dilations keep the move of a channel exact.
bool default_geometry(const IRGraph& ir, const NodeProto& conv) {
  for (int64_t s : attr_ints(ir, conv, "strides"))
    if (s != 1) return false;
  for (int64_t d : attr_ints(ir, conv, "dilations"))
    if (d != 1) return false;
  for (int64_t p : attr_ints(ir, conv, "pads"))
    if (p != 0) return false;
  const std::optional<std::string> auto_pad = attr_str(ir, conv, "auto_pad");
  return !auto_pad || *auto_pad == "NOTSET" || *auto_pad == "VALID";
}

bool has_bias(const NodeProto& conv) { return conv.input_size() > 2 && !conv.input(2).empty(); }

// The weight and bias of a convolution the fold rewrites must be constants.
bool const_params(const IRGraph& ir, const NodeProto& conv) {
  if (!ir.get_const(conv.input(1))) return false;
  return !has_bias(conv) || ir.get_const(conv.input(2)).has_value();
}

bool all_zero(const std::optional<Tensor>& t) {
  if (!t) return false;
  for (double x : FoldValues::of(*t).v)
    if (x != 0) return false;
  return true;
}

// The weight of a channel-selection convolution: constant, [M, C, 1, 1], every element 0 or 1.
std::optional<FoldValues> selection_weight(const IRGraph& ir, const NodeProto& conv) {
  if (!_check_group_1(ir, conv) || conv.input_size() < 2) return std::nullopt;
  const std::optional<Tensor> weight = ir.get_const(conv.input(1));
  if (!weight) return std::nullopt;
  FoldValues w = FoldValues::of(*weight);
  if (w.shape.size() != 4 || w.shape[2] != 1 || w.shape[3] != 1) return std::nullopt;
  for (double x : w.v)
    if (x != 0 && x != 1) return std::nullopt;
  if (!default_geometry(ir, conv)) return std::nullopt;
  return w;
}

// Per row (by_row) or per column, the position of its single 1; nullopt when a line holds
// no 1 or several. Lines of the other kind may hold at most one 1, so that no channel is
// taken twice.
std::optional<std::vector<int64_t>> single_ones(const FoldValues& w, bool by_row) {
  const int64_t m = w.shape[0], c = w.shape[1];
  const int64_t lines = by_row ? m : c, across = by_row ? c : m;
  std::vector<int64_t> pos(static_cast<size_t>(lines), -1);
  std::vector<int64_t> taken(static_cast<size_t>(across), 0);
  for (int64_t i = 0; i < lines; ++i)
    for (int64_t j = 0; j < across; ++j) {
      const size_t flat = static_cast<size_t>(by_row ? i * c + j : j * c + i);
      if (w.v[flat] != 1) continue;
      if (pos[static_cast<size_t>(i)] >= 0 || taken[static_cast<size_t>(j)]++) return std::nullopt;
      pos[static_cast<size_t>(i)] = j;
    }
  for (int64_t p : pos)
    if (p < 0) return std::nullopt;
  return pos;
}

// A copy of `src`, of its element type, with its slices along `axis` moved: slice i goes to
// index dst[i] of an array whose `axis` has `size` entries, the rest zero.
Tensor place_slices(const FoldValues& src, size_t axis, const std::vector<int64_t>& dst, int64_t size) {
  Tensor::Shape shape = src.shape;
  shape[axis] = size;
  int64_t outer = 1, inner = 1;
  for (size_t k = 0; k < axis; ++k) outer *= shape[k];
  for (size_t k = axis + 1; k < shape.size(); ++k) inner *= shape[k];
  const int64_t n_src = src.shape[axis];
  FoldValues out = FoldValues::filled(shape, src.dtype, 0.0);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < n_src; ++i)
      for (int64_t k = 0; k < inner; ++k)
        out.v[static_cast<size_t>((o * size + dst[static_cast<size_t>(i)]) * inner + k)] =
            src.v[static_cast<size_t>((o * n_src + i) * inner + k)];
  return out.tensor();
}

std::unique_ptr<NodeProto> copy_of(const NodeProto& node) { return std::make_unique<NodeProto>(node); }

// Whether the calibrated range of `name`, where the table has one, holds 0.
bool range_covers_zero(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) return true;
  for (double lo : it->second.min)
    if (!(lo <= 0.0)) return false;
  for (double hi : it->second.max)
    if (!(hi >= 0.0)) return false;
  return true;
}

// Whether the activation gives 0 for 0. The channels the alignment leaves empty are zeros
// before the fold; after it they are the activation of the target's zero filters.
bool keeps_zero(const IRGraph& ir, const NodeProto& act) {
  const std::string& op = act.op_type();
  if (op == "Sigmoid" || op == "HardSigmoid" || op == "Cos") return false;
  if (op != "Clip") return true;
  double lo = 0.0, hi = 0.0;
  if (act.input_size() > 1 || ir.opset >= 11) {
    const std::optional<Tensor> lo_t = ir.get_const_optional(act, 1), hi_t = ir.get_const_optional(act, 2);
    lo = lo_t && lo_t->numel() == 1 ? FoldValues::of(*lo_t).v[0] : -INFINITY;
    hi = hi_t && hi_t->numel() == 1 ? FoldValues::of(*hi_t).v[0] : INFINITY;
  } else {
    // The attribute bounds of the older Clip have no table default: one left out is the
    // type's limit, beyond 0 either way.
    const AttrValue lo_a = ir.get_attr(act, "min", false), hi_a = ir.get_attr(act, "max", false);
    lo = lo_a.is_none() ? -INFINITY : lo_a.as_float();
    hi = hi_a.is_none() ? INFINITY : hi_a.as_float();
  }
  return lo <= 0.0 && 0.0 <= hi;
}

template <class T>
void replace_per_channel(std::vector<T>& values, const std::vector<int64_t>& dst, int64_t m) {
  if (values.size() != dst.size()) return;  // one per-tensor value stays
  std::vector<T> placed(static_cast<size_t>(m), T{});
  for (size_t c = 0; c < dst.size(); ++c) placed[static_cast<size_t>(dst[c])] = values[c];
  values = std::move(placed);
}

void replace_entry(QPar& par, const std::vector<int64_t>& dst, int64_t m) {
  replace_per_channel(par.min, dst, m);
  replace_per_channel(par.max, dst, m);
  replace_per_channel(par.scale, dst, m);
  replace_per_channel(par.zero_point, dst, m);
  if (par.ori_min) replace_per_channel(*par.ori_min, dst, m);
  if (par.ori_max) replace_per_channel(*par.ori_max, dst, m);
}

}  // namespace

// Before:  Concat|Split -> x -> Conv 1x1 S (0/1, one 1 per row) -> Conv N_i(V_i) -> Y_i
// After:   Concat|Split -> x -> Conv N_i(V_i with its input channels placed as S reads them) -> Y_i
RuleResult _p_fuse_align_conv_forward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* align_conv = nodes[0];
  if (!_check_group_1(ir, *align_conv)) return {};
  const std::vector<NodeProto*> pre = ir.pre_nodes(*align_conv);
  if (pre.size() != 1 || (pre[0]->op_type() != "Concat" && pre[0]->op_type() != "Split")) return {};
  const std::optional<FoldValues> w = selection_weight(ir, *align_conv);
  if (!w) return {};
  const std::optional<std::vector<int64_t>> sel = single_ones(*w, true);
  if (!sel) return {};
  if (align_conv->input_size() == 3 && !all_zero(ir.get_const(align_conv->input(2)))) return {};
  const int64_t m = w->shape[0], c = w->shape[1];
  const std::vector<NodeProto*> consumers = ir.next_nodes(*align_conv);
  for (const NodeProto* conv : consumers) {
    if (conv->op_type() != "Conv" || !_check_group_1(ir, *conv)) return {};
    // A Conv inside an If branch could not be replaced by a folded one.
    if (!in_node_list(ir, *conv)) return {};
    if (conv->input(0) != align_conv->output(0) || !const_params(ir, *conv)) return {};
    const std::optional<Tensor> v = ir.get_const(conv->input(1));
    if (v->ndim() < 2 || v->shape()[1] != m) return {};
  }
  if (is_model_output(ir, align_conv->output(0))) return {};
  // The folded Convs read the selection's data; with none, its removal may take the only
  // read of a graph input (through the Concat or Split).
  if (consumers.empty() && leaves_graph_input_unread(ir, {align_conv}, {})) return {};

  RuleResult res;
  res.nodes_rm = {align_conv};
  for (NodeProto* conv : consumers) {
    std::unique_ptr<NodeProto> folded = copy_of(*conv);
    const Tensor weight = place_slices(FoldValues::of(*ir.get_const(conv->input(1))), 1, *sel, c);
    const std::string weight_name = oper_name_join(ir, conv->input(1), "_fuse");
    ir.set_const(weight_name, weight);
    folded->set_input(1, weight_name);
    copy_par(quant_tab, weight_name, conv->input(1));
    folded->set_input(0, align_conv->input(0));
    res.nodes_rm.push_back(conv);
    res.nodes_add.push_back(std::move(folded));
  }
  return res;
}

// Before:  X -> Conv T [-> act] -> Conv 1x1 A (0/1, one 1 per column) -> Concat|Split
//                 `-> other Convs B_i (reading T or act)
// After:   X -> Conv T(output channels placed as A moves them) [-> act] -> Concat|Split
//                 `-> B_i(input channels placed the same way)
RuleResult _p_fuse_align_conv_backward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* align_conv = nodes[0];
  if (!_check_group_1(ir, *align_conv)) return {};
  const std::vector<NodeProto*> next = ir.next_nodes(*align_conv);
  if (next.size() != 1 || (next[0]->op_type() != "Concat" && next[0]->op_type() != "Split")) return {};
  NodeProto* join = next[0];
  // The alignment's output goes with it; a model output must keep its producer.
  if (is_model_output(ir, align_conv->output(0))) return {};
  const std::optional<FoldValues> w = selection_weight(ir, *align_conv);
  if (!w) return {};
  const std::optional<std::vector<int64_t>> valid_channel_index = single_ones(*w, false);
  if (!valid_channel_index) return {};
  // Folded into the target bias, a bias of the alignment would pass the activation first.
  if (has_bias(*align_conv) && !all_zero(ir.get_const(align_conv->input(2)))) return {};
  const int64_t out_ch_dim = w->shape[0], c = w->shape[1];
  const std::vector<NodeProto*> pre = ir.pre_nodes(*align_conv);
  if (pre.size() != 1) return {};
  const bool pre_is_act = std::find(activation_op.begin(), activation_op.end(), pre[0]->op_type()) != activation_op.end();
  if (pre[0]->op_type() != "Conv" && !pre_is_act) return {};
  NodeProto* target_conv = pre[0];
  NodeProto* act = nullptr;
  if (pre[0]->op_type() != "Conv") {
    const std::vector<NodeProto*> pre_act = ir.pre_nodes(*pre[0]);
    if (pre_act.size() != 1 || pre_act[0]->op_type() != "Conv") return {};
    act = pre[0];
    target_conv = pre_act[0];
    if (act->input(0) != target_conv->output(0)) return {};
    // Inputs of the activation with one value per channel would have to move too; a NaN
    // or infinite one reaches every channel through the alignment's zero weights.
    for (int i = 1; i < act->input_size(); ++i) {
      if (act->input(i).empty()) continue;
      const std::optional<Tensor> extra = ir.get_const(act->input(i));
      if (!extra || extra->numel() != 1 || !all_finite(*extra)) return {};
    }
    // Output channels the alignment fills with no input channel must stay zeros.
    if (out_ch_dim > c && !keeps_zero(ir, *act)) return {};
  }
  if (is_model_output(ir, target_conv->output(0))) return {};
  if (act && is_model_output(ir, act->output(0))) return {};
  if (!_check_group_1(ir, *target_conv)) return {};
  if (!const_params(ir, *target_conv)) return {};
  const std::optional<Tensor> target_weight = ir.get_const(target_conv->input(1));
  if (target_weight->ndim() < 2 || target_weight->shape()[0] != c) return {};
  if (has_bias(*target_conv) && ir.get_const(target_conv->input(2))->numel() != c) return {};
  // A NaN or an infinity in one channel reaches every channel through the alignment's zero
  // weights (0·inf); folded, it stays in its own channel.
  if (!all_finite(*target_weight) || (has_bias(*target_conv) && !all_finite(*ir.get_const(target_conv->input(2)))))
    return {};
  std::vector<NodeProto*> branch_ops = ir.next_nodes(*target_conv);
  if (act) {
    const std::vector<NodeProto*> act_readers = ir.next_nodes(*act);
    branch_ops.insert(branch_ops.end(), act_readers.begin(), act_readers.end());
    auto it = std::find(branch_ops.begin(), branch_ops.end(), act);
    if (it == branch_ops.end()) return {};
    branch_ops.erase(it);
  }
  auto it = std::find(branch_ops.begin(), branch_ops.end(), align_conv);
  if (it == branch_ops.end()) return {};
  branch_ops.erase(it);
  const std::string& t_out = target_conv->output(0);
  for (const NodeProto* branch : branch_ops) {
    if (branch->op_type() != "Conv" || !_check_group_1(ir, *branch) || !const_params(ir, *branch)) return {};
    // A Conv inside an If branch or a loop body could not be replaced by a folded one.
    if (!in_node_list(ir, *branch)) return {};
    if (branch->input(0) != t_out && !(act && branch->input(0) == act->output(0))) return {};
    if (branch->input(1) == t_out || (act && branch->input(1) == act->output(0))) return {};
    const std::optional<Tensor> bw = ir.get_const(branch->input(1));
    if (bw->ndim() < 2 || bw->shape()[1] != c) return {};
  }
  // The folded target (and activation) keep their ranges but gain the channels the
  // alignment left empty, which hold zeros: a range that misses 0 would not cover them.
  if (out_ch_dim > c && (!range_covers_zero(quant_tab, t_out) || (act && !range_covers_zero(quant_tab, act->output(0)))))
    return {};

  RuleResult res;
  res.nodes_rm = {align_conv};
  std::unique_ptr<NodeProto> new_target_conv = copy_of(*target_conv);
  // Free names: a weight the target shares with a branch gets a copy of each layout.
  const std::string weight_name = oper_name_join(ir, target_conv->input(1), "_fuse");
  ir.set_const(weight_name, place_slices(FoldValues::of(*target_weight), 0, *valid_channel_index, out_ch_dim));
  new_target_conv->set_input(1, weight_name);
  new_target_conv->set_output(0, oper_name_join(ir, t_out, "_fuse"));
  std::string bias_name;
  if (has_bias(*target_conv)) {
    bias_name = oper_name_join(ir, target_conv->input(2), "_fuse");
    ir.set_const(bias_name, place_slices(FoldValues::of(*ir.get_const(target_conv->input(2))), 0,
                                         *valid_channel_index, out_ch_dim));
    new_target_conv->set_input(2, bias_name);
  }
  const std::string new_target_out = new_target_conv->output(0);
  res.nodes_rm.push_back(target_conv);
  res.nodes_add.push_back(std::move(new_target_conv));
  std::string new_act_output;
  if (act) {
    std::unique_ptr<NodeProto> new_act = copy_of(*act);
    const std::vector<std::string> avoid = {new_target_out};
    new_act_output = oper_name_join(ir, act->output(0), "_fuse", &avoid);
    new_act->set_output(0, new_act_output);
    new_act->set_input(0, new_target_out);
    res.nodes_rm.push_back(act);
    res.nodes_add.push_back(std::move(new_act));
  }
  for (NodeProto* branch : branch_ops) {
    std::unique_ptr<NodeProto> folded = copy_of(*branch);
    const std::string branch_weight = oper_name_join(ir, branch->input(1), "_fuse");
    ir.set_const(branch_weight, place_slices(FoldValues::of(*ir.get_const(branch->input(1))), 1,
                                             *valid_channel_index, out_ch_dim));
    folded->set_input(1, branch_weight);
    if (act && branch->input(0) == act->output(0))
      folded->set_input(0, new_act_output);
    else if (branch->input(0) == t_out)
      folded->set_input(0, new_target_out);
    res.nodes_rm.push_back(branch);
    res.nodes_add.push_back(std::move(folded));
    copy_par(quant_tab, branch_weight, branch->input(1));
  }
  // The joining node keeps its place; only its inputs change.
  const std::string join_input = act ? new_act_output : new_target_out;
  rewrite_held(*join, [&](NodeProto& w) {
    for (int i = 0; i < w.input_size(); ++i)
      if (w.input(i) == align_conv->output(0)) w.set_input(i, join_input);
  });

  if (!quant_tab.empty()) {
    copy_par(quant_tab, new_target_out, t_out);
    copy_par(quant_tab, weight_name, target_conv->input(1));
    if (act) copy_par(quant_tab, new_act_output, act->output(0));
    if (!bias_name.empty()) copy_par(quant_tab, bias_name, target_conv->input(2));
    auto weight_entry = quant_tab.find(weight_name);
    if (weight_entry != quant_tab.end() && weight_entry.value().qmethod == "channel") {
      replace_entry(weight_entry.value(), *valid_channel_index, out_ch_dim);
      if (!bias_name.empty()) {
        auto bias_entry = quant_tab.find(bias_name);
        if (bias_entry != quant_tab.end()) replace_entry(bias_entry.value(), *valid_channel_index, out_ch_dim);
      }
    }
  }
  return res;
}

}  // namespace vexo::rules_conv
