// Sibling nodes of one op type that read the same tensor and compute the same thing from
// it: one copy of the anchor serves the readers of all of them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/perm.h"
#include "common/error.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

// NumPy's `all(a == b)` under broadcasting; shapes that do not broadcast are unequal, and
// a NaN is equal to nothing.
bool equal_broadcast(const Tensor& a, const Tensor& b) {
  const std::optional<FoldValues> eq = fold_broadcast(FoldValues::of(a), FoldValues::of(b),
                                                      [](double x, double y) { return x == y ? 1.0 : 0.0; });
  return eq && std::all_of(eq->v.begin(), eq->v.end(), [](double v) { return v != 0; });
}

// An initializer of the model's own list that get_const would read as it stands: not one a
// shape set, initializer_dat or an outside file holds.
const onnx::TensorProto* plain_const(const IRGraph& ir, const std::string& name) {
  const onnx::TensorProto* t = listed_initializer(ir, name);
  if (!t || t->name() != name || t->data_location() == onnx::TensorProto::EXTERNAL) return nullptr;
  if (ir.initializer_dat && ir.initializer_dat->count(name)) return nullptr;
  return t;
}

template <class T>
std::optional<std::vector<double>> proto_values(const onnx::TensorProto& t, const auto& field) {
  std::vector<double> out;
  if (!t.raw_data().empty()) {
    const std::string& raw = t.raw_data();
    if (raw.size() % sizeof(T)) return std::nullopt;
    out.resize(raw.size() / sizeof(T));
    for (size_t i = 0; i < out.size(); ++i) {
      T v;
      std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
      out[i] = static_cast<double>(v);
    }
  } else {
    out.assign(field.begin(), field.end());
  }
  return out;
}

std::optional<std::vector<double>> plain_values(const onnx::TensorProto& t) {
  using P = onnx::TensorProto;
  switch (t.data_type()) {
    case P::FLOAT: return proto_values<float>(t, t.float_data());
    case P::DOUBLE: return proto_values<double>(t, t.double_data());
    case P::INT32: return proto_values<int32_t>(t, t.int32_data());
    case P::INT64: return proto_values<int64_t>(t, t.int64_data());
    default: return std::nullopt;
  }
}

// equal_shaped (`shaped`) or equal_sized of two constants, read straight from their messages:
// the many siblings of a wide graph are compared without an array made for each. nullopt
// where either is not a plain initializer of a type both share, or its data does not fit
// its dimensions.
std::optional<bool> plain_equal(const IRGraph& ir, const std::string& a, const std::string& b, bool shaped) {
  const onnx::TensorProto* ta = plain_const(ir, a);
  const onnx::TensorProto* tb = ta ? plain_const(ir, b) : nullptr;
  if (!tb || ta->data_type() != tb->data_type()) return std::nullopt;
  int64_t na = 1, nb = 1;
  for (int64_t d : ta->dims()) na *= d;
  for (int64_t d : tb->dims()) nb *= d;
  if (shaped ? !std::equal(ta->dims().begin(), ta->dims().end(), tb->dims().begin(), tb->dims().end()) : na != nb)
    return false;
  const std::optional<std::vector<double>> va = plain_values(*ta), vb = plain_values(*tb);
  if (!va || !vb || static_cast<int64_t>(va->size()) != na || static_cast<int64_t>(vb->size()) != nb)
    return std::nullopt;
  // 64-bit integers at or beyond 2^53 have no exact double: the arrays' comparison gives up.
  constexpr double kExactInt = 9007199254740992.0;
  const bool wide = ta->data_type() == onnx::TensorProto::INT64;
  for (size_t i = 0; i < va->size(); ++i) {
    if (wide && (std::fabs((*va)[i]) >= kExactInt || std::fabs((*vb)[i]) >= kExactInt)) return false;
    if (!((*va)[i] == (*vb)[i])) return false;
  }
  return true;
}

bool equal_sized(const std::optional<Tensor>& a, const std::optional<Tensor>& b) {
  return a && b && a->numel() == b->numel() && equal_broadcast(a->reshape({-1}), b->reshape({-1}));
}

bool equal_shaped(const std::optional<Tensor>& a, const std::optional<Tensor>& b) {
  return a && b && a->shape() == b->shape() && equal_broadcast(*a, *b);
}

int first_index(const NodeProto& node, const std::string& name) {
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == name) return i;
  return -1;
}

std::string input_at(const NodeProto& node, int i) { return i >= 0 && i < node.input_size() ? node.input(i) : ""; }

// The target shapes: constants of one size and the same values.
bool same_reshape(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod) {
  if (const std::optional<bool> plain = plain_equal(ir, input_at(node_cur, 1), input_at(nod, 1), false)) return *plain;
  return equal_sized(ir.get_const(input_at(node_cur, 1)), ir.get_const(input_at(nod, 1)));
}

bool same_slice(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod) {
  const std::optional<Tensor> starts_0 = ir.get_const(input_at(node_cur, 1)), starts_1 = ir.get_const(input_at(nod, 1));
  if (!starts_0 || !starts_1) return false;
  const std::optional<Tensor> ends_0 = ir.get_const(input_at(node_cur, 2)), ends_1 = ir.get_const(input_at(nod, 2));
  if (!ends_0 || !ends_1) return false;
  // Axes or steps computed or fed at run time read as their defaults below.
  for (size_t idx : {size_t{3}, size_t{4}})
    if (computed_input(ir, node_cur, idx) || computed_input(ir, nod, idx)) return false;
  const std::optional<Tensor> axes_0 = ir.get_const_optional(node_cur, 3), axes_1 = ir.get_const_optional(nod, 3);
  if (!axes_0 || !axes_1) return false;
  const std::optional<Tensor> steps_0 = ir.get_const_optional(node_cur, 4), steps_1 = ir.get_const_optional(nod, 4);
  if (!steps_0 || !steps_1) return false;
  return equal_broadcast(*starts_0, *starts_1) && equal_broadcast(*ends_0, *ends_1) &&
         equal_broadcast(*axes_0, *axes_1) && equal_broadcast(*steps_0, *steps_1);
}

// Bias-free 1x1 convolutions; weights above 1024 elements are not compared, which would make
// the whole optimisation slow.
bool same_1x1_conv(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod) {
  if (node_cur.input_size() != 2 || nod.input_size() != 2) return false;
  if (attr_ints(ir, node_cur, "kernel_shape") != std::vector<int64_t>{1, 1} || !ir.same_attr(node_cur, nod))
    return false;
  const std::optional<IntShape> w_cur_shape = known_ishape(ir, node_cur.input(1));
  const std::optional<IntShape> w_shape = known_ishape(ir, nod.input(1));
  if (!w_shape || w_cur_shape != w_shape) return false;
  int64_t n = 1;
  for (int64_t d : *w_shape) n *= d;
  if (n > 1024) return false;
  const std::optional<Tensor> weight_cur = ir.get_const(node_cur.input(1)), weight = ir.get_const(nod.input(1));
  return weight_cur && weight && equal_broadcast(*weight_cur, *weight);
}

// Sub, Equal, Mul: the same other operand (a name, or a constant of equal shape and values);
// for Sub also the shared input at the same position.
bool same_two_operand(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod, const std::string& input_0) {
  const int track_in_index = first_index(node_cur, input_0);
  const int extern_in_index = track_in_index == 0 ? 1 : 0;
  const bool order_independent = node_cur.op_type() != "Sub";
  const int nod_index = first_index(nod, input_0);
  if (nod_index < 0) return false;
  const bool same_input_order = nod_index == track_in_index;
  const std::string ext_nod = input_at(nod, extern_in_index), ext_cur = input_at(node_cur, extern_in_index);
  bool same_extern_input = false;
  if (ext_nod == ext_cur && input_at(nod, track_in_index) == input_at(node_cur, track_in_index))
    same_extern_input = true;
  else if (ir.consts.count(ext_nod) && ir.consts.count(ext_cur)) {
    const std::optional<bool> plain = plain_equal(ir, ext_cur, ext_nod, true);
    same_extern_input = plain ? *plain : equal_shaped(ir.get_const(ext_cur), ir.get_const(ext_nod));
  }
  return same_extern_input && (order_independent || same_input_order);
}

bool same_dataconvert(const NodeProto& node_cur, const NodeProto& nod, const QuantTab& quant_tab) {
  const auto cur_i_par = quant_tab.find(node_cur.input(0));
  if (cur_i_par == quant_tab.end()) return false;
  const auto cur_o_par = quant_tab.find(node_cur.output(0));
  if (cur_o_par == quant_tab.end()) return false;
  const auto i_par = quant_tab.find(nod.input(0));
  if (i_par == quant_tab.end()) return false;
  const auto o_par = quant_tab.find(nod.output(0));
  if (o_par == quant_tab.end()) return false;
  return cur_i_par->second.min == i_par->second.min && cur_i_par->second.max == i_par->second.max &&
         cur_o_par->second.min == o_par->second.min && cur_o_par->second.max == o_par->second.max;
}

// The anchor's side of the Transpose comparison, worked out once per try: a tensor read by
// thousands of Transposes is not worked out again for each sibling.
struct TransposeAnchor {
  bool valid = false;
  std::optional<IntShape> out_shape;
  std::vector<Perm> perm_equals;
};

TransposeAnchor transpose_anchor(IRGraph& ir, const NodeProto& node_cur) {
  const std::vector<int64_t> perm_cur = attr_ints(ir, node_cur, "perm");
  const std::optional<IntShape> in_shape_cur = known_ishape(ir, node_cur.input(0));
  const std::optional<IntShape> out_shape_cur = known_ishape(ir, node_cur.output(0));
  // The equivalents are read off the shapes by the perm's entries.
  if (!is_perm_of(perm_cur, perm_cur.size()) || (in_shape_cur && in_shape_cur->size() != perm_cur.size()) ||
      (out_shape_cur && out_shape_cur->size() != perm_cur.size()))
    return {};
  return {true, out_shape_cur, get_equivalent_perm_for_tp(perm_cur, in_shape_cur, out_shape_cur)};
}

// Equal output shapes and a permutation that moves the data exactly as the anchor's does.
bool same_transpose(IRGraph& ir, const TransposeAnchor& anchor, const NodeProto& nod) {
  if (!anchor.valid || known_ishape(ir, nod.output(0)) != anchor.out_shape) return false;
  const std::vector<int64_t> perm = attr_ints(ir, nod, "perm");
  return std::find(anchor.perm_equals.begin(), anchor.perm_equals.end(), perm) != anchor.perm_equals.end();
}

bool same_gather(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod) {
  return ir.get_attr(node_cur, "axis") == ir.get_attr(nod, "axis") && input_at(node_cur, 1) == input_at(nod, 1) &&
         node_cur.input(0) == nod.input(0);
}

bool same_concat(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod) {
  const AttrValue axis = ir.get_attr(nod, "axis");
  if (!(ir.get_attr(node_cur, "axis") == axis) || node_cur.input_size() != nod.input_size()) return false;
  return std::equal(node_cur.input().begin(), node_cur.input().end(), nod.input().begin());
}

// Whether something reads an output of `nod` whose slot the anchor leaves empty (a MaxPool's
// Indices, say): its readers would be rewired to no tensor at all.
bool reads_a_slot_the_anchor_lacks(IRGraph& ir, const NodeProto& node_cur, const NodeProto& nod) {
  for (int j = 0; j < nod.output_size(); ++j) {
    const std::string& out = nod.output(j);
    if (out.empty() || !node_cur.output(j).empty()) continue;
    if (is_model_output(ir, out) || !ir.next_nodes(out).empty()) return true;
  }
  return false;
}

// What same_transpose asks of two Transposes of one tensor, for alike_key: the output shape
// and the perm with its size-1 axes blanked (the equivalent perms differ only in where
// those go), over the shape transpose_anchor reads the axes' sizes from.
template <class Mix>
void mix_transpose_class(IRGraph& ir, const NodeProto& n, const Mix& mix) {
  const std::vector<int64_t> perm = attr_ints(ir, n, "perm");
  const std::optional<IntShape> in_shape = known_ishape(ir, n.input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, n.output(0));
  if (!is_perm_of(perm, perm.size()) || (in_shape && in_shape->size() != perm.size()) ||
      (out_shape && out_shape->size() != perm.size()))
    return;
  IntShape shape;
  if (in_shape && !in_shape->empty()) {
    shape = *in_shape;
  } else {
    if (!out_shape) return;
    shape.assign(perm.size(), 0);
    for (size_t i = 0; i < perm.size(); ++i) shape[static_cast<size_t>(perm[i])] = (*out_shape)[i];
  }
  mix(out_shape ? 1 : 0);
  if (out_shape)
    for (int64_t d : *out_shape) mix(static_cast<uint64_t>(d));
  for (int64_t e : perm) mix(shape[static_cast<size_t>(e)] != 1 ? static_cast<uint64_t>(e) : ~uint64_t{0});
}

// What the comparison below asks of two siblings, summed up in a number for readers_alike:
// the op, the count of inputs and each input (a constant's dimensions and values read
// straight from its message, -0 as 0, or only that it is a constant where they cannot be;
// any other input's name). Two nodes it can find alike have one key; every value counts, so
// that siblings whose long constants part only late (one-hot masks) do not all share a key
// and meet the whole comparison at each of them; a Gather's or a Concat's holds its input
// names alone, which is all their tests compare. A Slice may match with axes and steps of
// other forms (defaults written out or left out), so its key holds its starts and ends,
// which match by shape and value, and of its axes and steps only the values as read with
// their defaults; a Transpose's is the class of perms that move its
// data alike; an exDataConvert's holds the range of its output's quantisation entry, which
// same_dataconvert compares (its input's is that of the shared tensor, the same for all). The
// lowest bit says whether the node writes a graph output, which no sibling merged away may do.
uint64_t alike_key(IRGraph& ir, const NodeProto& n, const QuantTab* quant_tab) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  const bool writes_output =
      std::any_of(n.output().begin(), n.output().end(), [&](const std::string& o) { return is_model_output(ir, o); });
  auto done = [&] { return (h & ~uint64_t{1}) | (writes_output ? 1 : 0); };
  auto mix_value = [&](double x) {
    const double v = x == 0 ? 0.0 : x;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    mix(bits);
  };
  auto mix_input = [&](const std::string& in) {
    if (!ir.consts.count(in)) {
      mix(0);
      mix(std::hash<std::string>{}(in));
      return;
    }
    mix(1);
    const onnx::TensorProto* t = plain_const(ir, in);
    const std::optional<std::vector<double>> values = t ? plain_values(*t) : std::nullopt;
    int64_t numel = 1;
    if (t)
      for (int64_t d : t->dims()) numel *= d;
    if (!values || static_cast<int64_t>(values->size()) != numel) return;
    for (int64_t d : t->dims()) mix(static_cast<uint64_t>(d));
    for (double v : *values) mix_value(v);
  };
  mix(std::hash<std::string>{}(n.op_type()));
  if (n.op_type() == "Slice") {
    // The attribute form (below opset 10) never matches: any key will do for it.
    if (n.input_size() >= 3) {
      mix_input(n.input(1));
      mix_input(n.input(2));
      // Axes and steps as same_slice reads them (the defaults where left out), by the set of
      // values each holds, which arrays equal under broadcasting share: Slices of one span
      // that take other steps or axes do not all share a key. Only where the starts and ends
      // are constants, as same_slice needs them: the defaults are read from the starts' size.
      const std::optional<Tensor> starts = ir.get_const(n.input(1));
      const bool span_known = starts && starts->ndim() == 1 && ir.get_const(n.input(2));
      for (size_t idx : {size_t{3}, size_t{4}}) {
        if (!span_known) break;
        if (computed_input(ir, n, idx)) {
          mix(2);
          continue;
        }
        const std::optional<Tensor> v = ir.get_const_optional(n, idx);
        if (!v) {
          mix(3);
          continue;
        }
        std::vector<double> values = FoldValues::of(*v).v;
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        mix(4 + values.size());
        for (double x : values) mix_value(x);
      }
    }
    return done();
  }
  if (n.op_type() == "Transpose") {
    if (n.input_size() >= 1 && n.output_size() >= 1) mix_transpose_class(ir, n, mix);
    return done();
  }
  if (n.op_type() == "exDataConvert" && quant_tab && n.output_size() >= 1) {
    const auto par = quant_tab->find(n.output(0));
    mix(par == quant_tab->end() ? 0 : 1);
    if (par != quant_tab->end()) {
      mix(par->second.min.size());
      for (double v : par->second.min) mix_value(v);
      mix(par->second.max.size());
      for (double v : par->second.max) mix_value(v);
    }
  }
  mix(static_cast<uint64_t>(n.input_size()));
  // Gathers and Concats match only on the very same input names: constants of equal value
  // under other names (the index of each `x[:, k]`) must not share a key, or a wide graph
  // of them meets the whole comparison at each.
  const bool by_name = n.op_type() == "Gather" || n.op_type() == "Concat";
  for (const std::string& in : n.input()) {
    if (by_name) {
      mix(std::hash<std::string>{}(in));
      continue;
    }
    mix_input(in);
  }
  return done();
}

bool has_reader(IRGraph& ir, const NodeProto& node) {
  if (!ir.next_nodes(node).empty()) return true;
  return std::any_of(node.output().begin(), node.output().end(),
                     [&](const std::string& o) { return is_model_output(ir, o); });
}

}  // namespace

// Before:  X -> Op -> A,  X -> Op' -> B      (Op' the same computation as Op)
// After:   X -> Op -> A, B's readers read A
RuleResult _p_remove_parallel_node(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* node_cur = nodes[0];
  const std::string& op = node_cur->op_type();
  std::string input_0 = node_cur->input(0);
  if (ir.consts.count(input_0))
    for (const std::string& in : node_cur->input())
      if (!ir.consts.count(in)) {
        input_0 = in;
        break;
      }
  // A node that no other reader of its key writing no graph output shares has no match:
  // the thousand siblings of a wide graph are not compared at each, nor walked where they
  // are all graph outputs.
  bool audit_none_alike = false;
  const uint64_t want = alike_key(ir, *node_cur, &quant_tab) & ~uint64_t{1};
  if (const std::optional<size_t> alike = readers_alike(ir, input_0, *node_cur, alike_key, want, &quant_tab);
      alike && *alike == 0) {
    if (!fuse_audit_enabled()) return {};
    audit_none_alike = true;
  }
  Nodes nodes_para = {node_cur};
  bool general_check = true;
  std::optional<TransposeAnchor> transpose;
  for (NodeProto* nod : ir.next_nodes(input_0)) {
    if (!nod || nod == node_cur || nod->op_type() != op || nod->output_size() != node_cur->output_size()) continue;
    if (std::any_of(nod->output().begin(), nod->output().end(),
                    [&](const std::string& o) { return is_model_output(ir, o); }))
      continue;
    if (reads_a_slot_the_anchor_lacks(ir, *node_cur, *nod)) continue;
    bool accept = true;
    if (op == "Reshape")
      accept = same_reshape(ir, *node_cur, *nod);
    else if (op == "Slice")
      accept = same_slice(ir, *node_cur, *nod);
    else if (op == "Conv")
      accept = same_1x1_conv(ir, *node_cur, *nod);
    else if (op == "Sub" || op == "Equal" || op == "Mul")
      accept = same_two_operand(ir, *node_cur, *nod, input_0);
    else if (op == "exDataConvert")
      accept = same_dataconvert(*node_cur, *nod, quant_tab);
    else if (op == "Transpose" || op == "Gather" || op == "Concat") {
      if (op == "Transpose" && !transpose) transpose = transpose_anchor(ir, *node_cur);
      accept = op == "Transpose" ? same_transpose(ir, *transpose, *nod)
               : op == "Gather"  ? same_gather(ir, *node_cur, *nod)
                                 : same_concat(ir, *node_cur, *nod);
      if (accept) general_check = false;
    }
    if (accept) nodes_para.push_back(nod);
  }

  if (nodes_para.size() < 2) return {};
  for (NodeProto* n : nodes_para)
    if (!has_reader(ir, *n)) return {};
  if (general_check) {
    std::vector<int> const_idx_list;
    std::vector<Tensor> standard_const_datas;
    for (int i = 0; i < node_cur->input_size(); ++i) {
      if (!ir.consts.count(node_cur->input(i))) continue;
      if (std::optional<Tensor> c = ir.get_const(node_cur->input(i))) {
        const_idx_list.push_back(i);
        standard_const_datas.push_back(*c);
      }
    }
    std::vector<size_t> nodes_not_match;
    for (size_t k = 0; k < nodes_para.size(); ++k) {
      const NodeProto& n = *nodes_para[k];
      // Only Slice may leave out inputs the anchor gives: its own check has compared them
      // with their defaults.
      bool match = op == "Slice" || n.input_size() == node_cur->input_size();
      for (size_t p = 0; p < const_idx_list.size() && match; ++p) {
        const int i = const_idx_list[p];
        if (i >= n.input_size()) continue;
        // Equal shapes too: Expand's targets [3] and [3, 3] agree under broadcasting.
        const std::optional<Tensor> c = ir.get_const(n.input(i));
        match = c && c->shape() == standard_const_datas[p].shape() && equal_broadcast(*c, standard_const_datas[p]);
      }
      // Every other input the same tensor in the same slot: ScatterND(t, i, t) and
      // ScatterND(c, i, t) share `t` but not what they compute.
      const int common = std::min(n.input_size(), node_cur->input_size());
      for (int i = 0; i < common && match; ++i)
        if (std::find(const_idx_list.begin(), const_idx_list.end(), i) == const_idx_list.end())
          match = n.input(i) == node_cur->input(i);
      if (!match || !ir.same_attr(*node_cur, n)) nodes_not_match.push_back(k);
    }
    // A NaN among the anchor's constants makes it differ from itself: the anchor would leave
    // its own group while its copy stays, so nothing is merged.
    if (!nodes_not_match.empty() && nodes_not_match[0] == 0) return {};
    for (size_t j = nodes_not_match.size(); j-- > 0;)
      nodes_para.erase(nodes_para.begin() + static_cast<std::ptrdiff_t>(nodes_not_match[j]));
  }
  if (nodes_para.size() < 2) return {};
  if (audit_none_alike)
    throw Error(pytext::format("Audit of the fusion pass: no reader of {} has the key of {}, but {} of them compare alike",
                               {pytext::repr(input_0), pytext::repr(node_cur->name()), std::to_string(nodes_para.size() - 1)}));

  for (NodeProto* n : nodes_para) {
    if (ir.next_nodes(*n).empty() && !is_model_output(ir, n->output(0))) return {};
    // The readers in branches and bodies move too: not where a body declares the kept name.
    for (int j = 0; j < n->output_size(); ++j)
      if (!bodies_can_read(ir, n->output(j), node_cur->output(j))) return {};
  }
  for (NodeProto* n : nodes_para) {
    if (n == node_cur) continue;
    for (int j = 0; j < n->output_size(); ++j) rewire_every_reader(ir, n->output(j), node_cur->output(j));
  }
  RuleResult res;
  res.nodes_rm = nodes_para;
  res.nodes_add.push_back(std::make_unique<NodeProto>(*node_cur));
  return res;
}

}  // namespace vexo::rules_reduce
