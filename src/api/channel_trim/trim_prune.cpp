// Channel pruning: the table's construction, the group-convolution conversion, the
// deletion of the listed channels and the entry with its report.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "api/channel_trim/trim_internal.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/graph_stats.h"
#include "api/node_kit/node_kit.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::channel_trim {

using onnx::NodeProto;

namespace {

bool has_channels(const Chs& chs) { return chs && !chs->empty(); }
int64_t count(const Chs& chs) { return chs ? static_cast<int64_t>(chs->size()) : 0; }
int64_t numel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string tuple_text(const Tensor::Shape& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + (shape.size() == 1 ? ",)" : ")");
}

Tensor const_of(const IRGraph& ir, const std::string& name) {
  std::optional<Tensor> t = ir.get_const(name);
  if (!t) throw Error("channel_trim: '" + name + "' is no constant of the graph!");
  return *t;
}

// How many input slots of the node list read each name, counted once as the deletion starts
// (a name a branch or body reads counts twice). A constant that a single slot reads is the
// node's own: it is written in place without a scan of the list for other readers, which
// made the deletion quadratic in the graph. The deletion gives a node only new names, which
// the count does not hold and the scan still asks about.
class SlotReads {
 public:
  explicit SlotReads(const IRGraph& ir) {
    std::vector<std::string> nested;
    for (const NodeProto& n : *ir.node) {
      for (const std::string& in : n.input())
        if (!in.empty()) ++count_[in];
      if (n.attribute_size() > 0) nested_reads(n, nested);
    }
    for (const std::string& name : nested) count_[name] += 2;
  }
  bool sole(const std::string& name) const {
    auto it = count_.find(name);
    return it != count_.end() && it->second == 1;
  }

 private:
  std::unordered_map<std::string, int64_t> count_;
};

// Writes the rewritten constant input `idx` of `nod`. A constant that another node also
// reads is given to `nod` under a name of its own first, so the other reader keeps its
// values; an emptied constant stops the run.
void set_const_check(IRGraph& ir, const SlotReads& reads, NodeProto& nod, int idx, const Tensor& arr) {
  const std::string name = nod.input(idx);
  int64_t n = 1;
  for (int64_t d : arr.shape()) n *= d;
  if (n <= 0)
    VEXOLog::e("The new const shape " + tuple_text(arr.shape()) + " of '" + name + "' is invalid!\n" +
               std::string(19, ' ') +
               "Please confirm the correctness of the model, or turn off the channel_trim function!");
  const bool own = reads.sole(name) && ir.consts.count(name) && !ir.operands.count(name) && !ir.is_graph_input(name);
  const std::string target = own ? name : own_const_input(ir, nod, static_cast<size_t>(idx), "_trim");
  ir.set_const(target, arr);
}

// ---- group convolution conversion ----

Tensor block_diagonal(const Tensor& w, int64_t group, const std::vector<int64_t>& w_shape_new) {
  Tensor w_new(w.dtype(), w_shape_new);
  std::fill(w_new.bytes(), w_new.bytes() + w_new.nbytes(), std::byte{0});
  const auto& ws = w.shape();
  const int64_t oc = ws[0], icg = ws[1], k = ws[2] * ws[3], ic = w_shape_new[1];
  const int64_t oc_per_group = oc / group;
  const size_t item = w.itemsize();
  for (int64_t g = 0; g < group; ++g)
    for (int64_t o = 0; o < oc_per_group; ++o) {
      const int64_t row = g * oc_per_group + o;
      std::memcpy(w_new.bytes() + static_cast<size_t>((row * ic + g * icg) * k) * item,
                  w.bytes() + static_cast<size_t>(row * icg * k) * item, static_cast<size_t>(icg * k) * item);
    }
  return w_new;
}

}  // namespace

void _group_conv(IRGraph& ir, ZeroChs& zero_chs) {
  print_header("_group_conv -> _forwards");
  bool updated = false;
  {
    // The node list is fixed while the weights are written: the reader index answers whether
    // another node reads a converted weight from the few that read its name, and the loose
    // positions whether a fresh name is taken; a scan of the whole list for each conversion
    // made the stage quadratic in the graph.
    LoosePositions loose(ir);
    ReaderScope readers(ir);
    for (int n = 0; n < ir.node->size(); ++n) {
      NodeProto& nod = *ir.node->Mutable(n);
      if (!is_conv_op(nod.op_type())) continue;
      const int64_t group = group_of(ir, nod);
      if (group == 1) continue;
      // A grouped convolution without zero channels on either side has nothing to convert (and
      // its counts need not be known).
      auto listed = [&](const std::string& name) {
        auto it = zero_chs.find(name);
        return it != zero_chs.end() && has_channels(it->second);
      };
      if (!listed(nod.input(0)) && !listed(nod.output(0))) continue;
      const std::string i_name = nod.input(0), o_name = nod.output(0), w_name = nod.input(1);
      std::vector<int64_t> i_shape = shape_of(ir, i_name), o_shape = shape_of(ir, o_name);
      const bool is_conv = nod.op_type() == "Conv";
      std::vector<int64_t> w_shape = shape_of(ir, w_name);
      const int64_t c_in = dim_of(i_shape, 1, i_name), c_out = dim_of(o_shape, 1, o_name);
      std::vector<int64_t> w_shape_new = w_shape;
      w_shape_new.at(1) *= group;
      const Chs &ie = entry(zero_chs, i_name), &oe = entry(zero_chs, o_name);
      const int64_t i_n = count(ie), o_n = count(oe);
      std::vector<int64_t> w_shape_new2 = w_shape_new;
      w_shape_new2[1] -= is_conv ? i_n : o_n;
      w_shape_new2[0] -= is_conv ? o_n : i_n;
      const int64_t w_size_inc = (numel(w_shape_new2) - numel(w_shape)) * 4;
      const double prune_ratio =
          1.0 - (1.0 - static_cast<double>(i_n) / c_in) * (1.0 - static_cast<double>(o_n) / c_out);
      // Only 4-D Conv weights have the block layout the conversion writes; others stay grouped.
      const bool can_convert = w_size_inc < 16384 && prune_ratio > 0.25 && is_conv && w_shape.size() == 4;
      bool do_convert = false;
      if (group == c_in && group == c_out) {
        if (ie == oe) continue;
        if (can_convert) {
          do_convert = true;
        } else {
          Chs chs_new = _list_same(ie, oe);
          bool a = _set_zero_chs(zero_chs, i_name, chs_new);
          bool b = _set_zero_chs(zero_chs, o_name, chs_new);
          if (a || b) updated = true;
        }
      } else if (can_convert) {
        do_convert = true;
      } else {
        auto [i_new, o_new] = _list_same_group(ie, oe, group, w_shape, is_conv);
        bool a = _set_zero_chs(zero_chs, i_name, i_new);
        bool b = _set_zero_chs(zero_chs, o_name, o_new);
        if (a || b) updated = true;
      }
      if (!do_convert) continue;
      Tensor w_new = block_diagonal(const_of(ir, w_name), group, w_shape_new);
      ir.set_const(own_const_input(ir, nod, 1, "_trim"), w_new);
      ir.set_attr(nod, "group", static_cast<int64_t>(1));
      if (trace_on())
        print_line(w_name + ": convert from " + pytext::repr(w_shape) + " to " + pytext::repr(w_shape_new) + "!");
    }
  }
  _debug_show_oper_chs("3", zero_chs);
  while (updated) {
    print_header("_group_conv -> _forwards narrow");
    updated = _forwards(ir, zero_chs, "narrow", true);
    print_header("_group_conv -> _backwards narrow");
    if (_backwards(ir, zero_chs, "narrow", true)) updated = true;
  }
  _debug_show_oper_chs("4", zero_chs);
}

// The names a graph nested in a node (a branch, a loop or scan body, at any depth) reads:
// those of the outer graph keep their channels as graph outputs do, since the sweeps do not
// walk the nested nodes that read them.
void nested_reads(const onnx::NodeProto& nod, std::vector<std::string>& out) {
  auto each = [&](const onnx::GraphProto& g) {
    for (const onnx::NodeProto& n : g.node()) {
      out.insert(out.end(), n.input().begin(), n.input().end());
      nested_reads(n, out);
    }
    for (const auto& o : g.output()) out.push_back(o.name());
  };
  for (const auto& a : nod.attribute()) {
    if (a.has_g()) each(a.g());
    for (const auto& sub : a.graphs()) each(sub);
  }
}

ZeroChs _create_zero_chs(IRGraph& ir) {
  ZeroChs zero_chs;
  for (const std::string& name : ir.inputs) zero_chs[name] = std::nullopt;
  for (const std::string& name : ir.outputs) zero_chs[name] = std::nullopt;
  std::vector<std::string> read_nested;
  for (const onnx::NodeProto& nod : *ir.node) nested_reads(nod, read_nested);
  for (const std::string& name : read_nested)
    if (ir.operands.count(name) || ir.consts.count(name)) zero_chs[name] = std::nullopt;
  // A constant read as data (an Identity or an activation of it) keeps its channels: the
  // sweeps ask every data input for its entry, and only a Concat finds a constant's zero
  // channels on its own.
  for (const onnx::NodeProto& nod : *ir.node)
    for (const std::string& name : nod.input())
      if (ir.consts.count(name) && !zero_chs.count(name)) zero_chs[name] = std::nullopt;
  print_header("_create_zero_chs -> _forwards expand");
  bool updated = _forwards(ir, zero_chs, "expand");
  print_header("_create_zero_chs -> _backwards expand");
  if (_backwards(ir, zero_chs, "expand")) updated = true;
  _debug_show_oper_chs("1", zero_chs);
  bool has_vals = false;
  for (const auto& [name, chs] : zero_chs) has_vals = has_vals || has_channels(chs);
  if (!has_vals) updated = false;
  while (updated) {
    print_header("_create_zero_chs -> _forwards narrow");
    updated = _forwards(ir, zero_chs);
    print_header("_create_zero_chs -> _backwards narrow");
    if (_backwards(ir, zero_chs)) updated = true;
  }
  _debug_show_oper_chs("2", zero_chs);
  return zero_chs;
}

// ---- deletion ----

namespace {

void prune_conv(IRGraph& ir, const SlotReads& reads, const ZeroChs& zero_chs, NodeProto& nod, bool& pruned) {
  const std::string i_name = nod.input(0), o_name = nod.output(0);
  std::vector<int64_t> i_shape = shape_of(ir, i_name), o_shape = shape_of(ir, o_name);
  const int64_t group = group_of(ir, nod);
  const std::string w_name = nod.input(1);
  const std::string b_name = nod.input_size() > 2 ? nod.input(2) : std::string();
  // Read when a deletion is due: a weight computed at run time fails only then.
  auto weight = [&] { return const_of(ir, w_name); };
  const bool is_conv = nod.op_type() == "Conv";
  const Chs &ie = entry(zero_chs, i_name), &oe = entry(zero_chs, o_name);
  // Nothing to delete: the sizes below need not be known.
  if (!has_channels(ie) && !has_channels(oe)) return;
  auto prune_bias = [&](const std::vector<int64_t>& chs) {
    if (b_name.empty()) return;
    set_const_check(ir, reads, nod, 2, delete_axis(const_of(ir, b_name), chs, 0));
  };
  if (group == 1) {
    std::optional<Tensor> w_new;
    if (has_channels(ie)) w_new = delete_axis(weight(), *ie, is_conv ? 1 : 0);
    if (has_channels(oe)) {
      w_new = delete_axis(w_new ? *w_new : weight(), *oe, is_conv ? 0 : 1);
      if (!b_name.empty()) {
        prune_bias(*oe);
        pruned = true;
      }
    }
    if (w_new) {
      set_const_check(ir, reads, nod, 1, *w_new);
      pruned = true;
    }
  } else if (group == dim_of(i_shape, 1, i_name) && group == dim_of(o_shape, 1, o_name)) {
    if (!has_channels(ie) || ie != oe) return;
    Tensor w_new = delete_axis(weight(), *oe, 0);
    set_const_check(ir, reads, nod, 1, w_new);
    prune_bias(*oe);
    ir.set_attr(nod, "group", w_new.shape()[0]);
    pruned = true;
  } else {
    if (!has_channels(ie) || !has_channels(oe)) return;
    Tensor w = weight();
    set_const_check(ir, reads, nod, 1, delete_axis(w, *oe, 0));
    prune_bias(*oe);
    const int64_t group_new =
        group - static_cast<int64_t>(static_cast<double>(ie->size()) / static_cast<double>(w.shape().at(1)));
    if (group_new != group) ir.set_attr(nod, "group", group_new);
    pruned = true;
  }
}

// The constant operand of an element-wise node that carries channels of its own, which the
// deletion writes, and the axis they lie on: none for one broadcast along the channels.
struct PointwiseConst {
  int idx;
  size_t axis;
};
std::optional<PointwiseConst> pointwise_const(const IRGraph& ir, const NodeProto& nod) {
  if (nod.input_size() < 2) return std::nullopt;
  int c_idx = -1;
  if (ir.consts.count(nod.input(0))) c_idx = 0;
  else if (ir.consts.count(nod.input(1))) c_idx = 1;
  if (c_idx < 0) return std::nullopt;
  std::vector<int64_t> c_shape = shape_of(ir, nod.input(c_idx)), v_shape = shape_of(ir, nod.input(1 - c_idx));
  if (_which_broadcast(c_shape, v_shape) == 1 || c_shape.size() < 2) return std::nullopt;
  return PointwiseConst{c_idx, c_shape.size() >= v_shape.size() ? size_t{1} : size_t{0}};
}

void prune_pointwise(IRGraph& ir, const SlotReads& reads, const ZeroChs& zero_chs, NodeProto& nod, bool& pruned) {
  if (nod.input_size() < 2) return;
  const std::string i_name = nod.input(0), i2_name = nod.input(1), o_name = nod.output(0);
  if (!ir.consts.count(i_name) && !ir.consts.count(i2_name)) return;
  const Chs& oe = entry(zero_chs, o_name);
  if (!has_channels(oe)) return;
  const std::optional<PointwiseConst> c = pointwise_const(ir, nod);
  if (!c) return;
  set_const_check(ir, reads, nod, c->idx, delete_axis(const_of(ir, nod.input(c->idx)), *oe, c->axis));
  pruned = true;
}

void prune_prelu(IRGraph& ir, const SlotReads& reads, const ZeroChs& zero_chs, NodeProto& nod, bool& pruned) {
  const std::string i_name = nod.input(0), slope_name = nod.input(1);
  const Chs& ie = entry(zero_chs, i_name);
  if (!ie || !ir.consts.count(slope_name)) return;
  Tensor slope = const_of(ir, slope_name);
  std::vector<int64_t> i_shape = shape_of(ir, i_name);
  std::vector<int64_t> s_shape(slope.shape().begin(), slope.shape().end());
  if (_which_broadcast(s_shape, i_shape) == 1) return;
  const size_t idx_ch = s_shape.size() >= i_shape.size() ? 1 : 0;
  set_const_check(ir, reads, nod, 1, delete_axis(slope, *ie, idx_ch));
  pruned = true;
}

void prune_concat(IRGraph& ir, const SlotReads& reads, const ZeroChs& zero_chs, NodeProto& nod, bool& pruned,
                  std::vector<NodeProto*>& nodes_rm) {
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    const Chs& chs = entry(zero_chs, inp);
    if (!has_channels(chs) || !ir.consts.count(inp)) continue;
    set_const_check(ir, reads, nod, i, delete_axis(const_of(ir, inp), *chs, 1));
    pruned = true;
  }
  if (nod.input_size() == 1) nodes_rm.push_back(&nod);
}

void prune_split(IRGraph& ir, const ZeroChs& zero_chs, NodeProto& nod) {
  // A Split along another axis gives each output every channel: its sizes count no channels.
  if (axis_of(ir, nod) != 1) return;
  // No part loses a channel: its sizes (computed at run time, maybe) are not read.
  if (std::none_of(nod.output().begin(), nod.output().end(),
                   [&](const std::string& o) { return has_channels(entry_or_none(zero_chs, o)); }))
    return;
  std::vector<int64_t> split = split_sizes(ir, nod);
  bool changed = false;
  for (int i = 0; i < nod.output_size(); ++i) {
    const Chs& chs = entry(zero_chs, nod.output(i));
    if (!has_channels(chs)) continue;
    split.at(static_cast<size_t>(i)) -= static_cast<int64_t>(chs->size());
    changed = true;
  }
  if (changed) set_split_split(ir, nod, split);
}

void prune_bn(IRGraph& ir, const SlotReads& reads, const ZeroChs& zero_chs, NodeProto& nod) {
  const Chs& oe = entry(zero_chs, nod.output(0));
  if (!has_channels(oe)) return;
  std::vector<Tensor> params;
  for (int i = 1; i <= 4; ++i) params.push_back(delete_axis(const_of(ir, nod.input(i)), *oe, 0));
  for (int i = 1; i <= 4; ++i) set_const_check(ir, reads, nod, i, params[static_cast<size_t>(i - 1)]);
}

}  // namespace

namespace {

void rewrite_consts(IRGraph& ir, ZeroChs& zero_chs, bool& pruned, std::vector<NodeProto*>& nodes_rm) {
  const SlotReads reads(ir);
  for (int n = 0; n < ir.node->size(); ++n) {
    NodeProto& nod = *ir.node->Mutable(n);
    // A node without inputs (a Constant) has nothing to delete.
    if (nod.input_size() == 0 || nod.output_size() == 0) continue;
    const std::string& op = nod.op_type();
    if (is_conv_op(op)) prune_conv(ir, reads, zero_chs, nod, pruned);
    else if (in_pointwise_op(op)) prune_pointwise(ir, reads, zero_chs, nod, pruned);
    else if (op == "PRelu") prune_prelu(ir, reads, zero_chs, nod, pruned);
    else if (op == "Concat") prune_concat(ir, reads, zero_chs, nod, pruned, nodes_rm);
    else if (op == "Split") prune_split(ir, zero_chs, nod);
    else if (op == "BatchNormalization") prune_bn(ir, reads, zero_chs, nod);
  }
}

void remove_single_concats(IRGraph& ir, const std::vector<NodeProto*>& nodes_rm) {
  std::vector<NodeProto*> nodes_rm2;
  auto is_graph_io = [&](const std::string& name) {
    return ir.is_graph_output(name) || ir.is_graph_input(name);
  };
  // Read from the node list as this loop has left it (the operand records predate its
  // rewiring): the input slots that read each name, the rewired slots moved over and the
  // slots of the nodes taken out dropped as the loop goes.
  std::unordered_map<std::string, int64_t> slots;
  for (const NodeProto& n : *ir.node) {
    for (const std::string& in : n.input()) ++slots[in];
    // A branch or body reads by name too: a renamed producer would leave it reading nothing.
    if (n.attribute_size() > 0)
      for (const std::string& in : norm::outer_reads(n)) ++slots[in];
  }
  auto read_elsewhere = [&](const std::string& name, const NodeProto* self) {
    auto it = slots.find(name);
    const auto own = std::count(self->input().begin(), self->input().end(), name);
    return it != slots.end() && it->second > own;
  };
  for (NodeProto* nod : nodes_rm) {
    bool re_link = false;
    // A branch or body that cannot be pointed at the input keeps reading the output.
    bool still_read = false;
    // A model output keeps the node that writes it: its readers are not all in the graph.
    if (!is_graph_io(nod->output(0)))
      for (NodeProto* nod2 : std::vector<NodeProto*>(ir.next_nodes(nod->output(0)))) {
        for (int i = 0; i < nod2->input_size(); ++i)
          if (nod2->input(i) == nod->output(0)) {
            --slots[nod2->input(i)];
            ++slots[nod->input(0)];
            nod2->set_input(i, nod->input(0));
            re_link = true;
          }
        if (nod2->attribute_size() == 0 || !norm::body_reads(*nod2, nod->output(0))) continue;
        if (norm::body_can_read(*nod2, nod->output(0), nod->input(0))) {
          norm::rename_body_reads(*nod2, nod->output(0), nod->input(0));
          ++slots[nod->input(0)];
          re_link = true;
        } else {
          still_read = true;
        }
      }
    if (still_read) continue;
    // The producer may take the output's name only where nobody else reads its own.
    if (!re_link && !is_graph_io(nod->input(0)) && !read_elsewhere(nod->input(0), nod))
      for (NodeProto* nod2 : ir.pre_nodes(nod->input(0)))
        for (int i = 0; i < nod2->output_size(); ++i)
          if (nod2->output(i) == nod->input(0)) {
            nod2->set_output(i, nod->output(0));
            re_link = true;
          }
    if (!re_link) continue;
    nodes_rm2.push_back(nod);
    for (const std::string& in : nod->input()) --slots[in];
  }
  remove_nodes_loose(ir, IRGraph::NodeSpan(nodes_rm2));
}

}  // namespace

bool _pruning(IRGraph& ir, ZeroChs& zero_chs) {
  bool pruned = false;
  std::vector<NodeProto*> nodes_rm;
  // The node list is fixed while the constants are written: the index answers a shared
  // constant's or a Split's question of other readers from the few that read the name, and
  // the loose positions answer whether a fresh name is taken from an index of the model's
  // lists. A scan of the whole list for each made the deletion quadratic in the graph.
  std::optional<LoosePositions> loose(std::in_place, ir);
  {
    ReaderScope readers(ir);
    rewrite_consts(ir, zero_chs, pruned, nodes_rm);
  }
  if (!pruned) return false;
  remove_single_concats(ir, nodes_rm);
  loose.reset();
  ir.rebuild(true);
  return true;
}

// ---- entry ----

namespace {
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}
}  // namespace

namespace {
// Whether `name` is a constant that holds a value of its own for each shape set: the deletion
// writes a constant's one value, and each set's would keep the channels deleted from it.
bool per_set_const(const IRGraph& ir, const std::string& name) {
  return ir.dynamic_diff && ir.dynamic_diff->count(name) && ir.consts.count(name);
}

// A Split part whose every channel is listed would become an empty tensor, which the nodes
// after it cannot run on, and a Concat's constant so listed (zeros that pad the channels) an
// empty constant: such a part or constant keeps its channels, and the table is narrowed again.
// So do the tensors of a node whose constants the deletion would write where one of them
// holds a value for each shape set.
void keep_whole_parts(IRGraph& ir, ZeroChs& zero_chs) {
  for (bool kept = true; kept;) {
    kept = false;
    // `channels` is read only for a listed entry: a part's size may be unknown otherwise.
    auto keep = [&](const std::string& name, const std::function<int64_t()>& channels) {
      auto it = zero_chs.find(name);
      if (it == zero_chs.end() || !has_channels(it->second) || count(it->second) < channels()) return;
      if (_set_zero_chs(zero_chs, name, std::nullopt)) kept = true;
    };
    for (const NodeProto& nod : *ir.node) {
      const std::string& op = nod.op_type();
      const bool reads_per_set = std::any_of(nod.input().begin(), nod.input().end(),
                                             [&](const std::string& in) { return per_set_const(ir, in); });
      // An element-wise node writes its constant only where its output loses channels, and
      // only one with channels of its own (a mask over height and width is read as it is).
      auto pointwise_writes = [&] {
        return in_pointwise_op(op) && has_channels(entry_or_none(zero_chs, nod.output(0))) && pointwise_const(ir, nod);
      };
      if (reads_per_set && (is_conv_op(op) || op == "PRelu" || op == "Concat" || op == "Split" ||
                            op == "BatchNormalization" || pointwise_writes())) {
        // A Concat's constant is written by its own entry; the other nodes' by their data's.
        for (const auto* names : {&nod.input(), &nod.output()})
          for (const std::string& name : *names)
            if (!name.empty() && (op != "Concat" || per_set_const(ir, name))) keep(name, [] { return int64_t{0}; });
        continue;
      }
      if (nod.op_type() == "Concat") {
        for (const std::string& inp : nod.input())
          if (ir.consts.count(inp))
            keep(inp, [&] {
              const Tensor c = const_of(ir, inp);
              return c.ndim() >= 2 ? c.shape()[1] : std::numeric_limits<int64_t>::max();
            });
      } else if (nod.op_type() == "Split" && axis_of(ir, nod) == 1) {
        for (const std::string& out : nod.output())
          keep(out, [&] {
            const std::vector<int64_t> shape = shape_of(ir, out);
            return shape.size() >= 2 ? shape[1] : std::numeric_limits<int64_t>::max();
          });
      }
    }
    for (bool updated = kept; updated;) {
      updated = _forwards(ir, zero_chs, "narrow", true);
      if (_backwards(ir, zero_chs, "narrow", true)) updated = true;
    }
  }
}
}  // namespace

namespace {
// The report's counts, or none where a weighted node's tensor has a size that follows the
// data (a Resize by scales or a Split by sizes fed at run time): such a graph is pruned
// without them.
std::optional<std::pair<double, double>> counts(const IRGraph& ir) {
  try {
    return calc_params_tflops(ir);
  } catch (const TypeError&) {
    return std::nullopt;
  } catch (const IndexError&) {
    return std::nullopt;
  }
}
}  // namespace

bool channel_trim(IRGraph& ir) {
  // A Concat or Split axis the tensor lacks is refused (by axis_of) before anything is written:
  // the group conversion edits the graph before the last of the reads would meet it.
  for (const NodeProto& nod : *ir.node)
    if (nod.op_type() == "Concat" || nod.op_type() == "Split") axis_of(ir, nod);
  const std::optional<std::pair<double, double>> before = counts(ir);
  ZeroChs zero_chs = _create_zero_chs(ir);
  _group_conv(ir, zero_chs);
  keep_whole_parts(ir, zero_chs);
  if (trace_on()) {
    print_line("--------------- final zero_chs --------------- ");
    for (const auto& [name, chs] : zero_chs)
      if (has_channels(chs)) print_line(name + ": " + pytext::repr(*chs) + " = " + std::to_string(chs->size()));
  }
  bool pruned = _pruning(ir, zero_chs);
  // The pruned graph is counted as the first was: one its rebuild left without a weighted
  // node's input shape (an axis its opset does not define, which shape inference passes
  // over) is pruned without the report, not refused after its deletion.
  const std::optional<std::pair<double, double>> after = pruned && before ? counts(ir) : std::nullopt;
  if (after) {
    const auto [params, tflops] = *before;
    const auto [params_2, tflops_2] = *after;
    const double pruned_params = params_2 - params, pruned_tflops = tflops_2 - tflops;
    // A graph measured at zero has no relative change to report.
    auto pct = [](double change, double base) { return base == 0 ? 0.0 : change * 100 / base; };
    VEXOLog::d("channel_trim results:");
    VEXOLog::d("    Weight: " + fixed(pruned_params, 5) + " MB (" + fixed(pct(pruned_params, params), 1) + "%)");
    VEXOLog::d("    GFLOPs: " + fixed(pruned_tflops * 1000, 5) + "    (" + fixed(pct(pruned_tflops, tflops), 1) + "%)");
  }
  return pruned;
}

}  // namespace vexo::channel_trim
