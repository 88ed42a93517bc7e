// The Transpose mesh rule's region search and planner.
#include "api/rules/reduce/mesh_plan.h"
#include "api/model_net/read_record.h"

#include <algorithm>
#include <compare>
#include <iterator>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_edit_readers.h"
#include "api/node_kit/node_kit.h"
#include "api/vexo_utils/perm.h"
#include "common/error.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;
using onnx::NodeProto;

namespace {

bool has(const Names& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); }

bool is_const(const IRGraph& ir, const std::string& name) { return ir.consts.count(name) > 0; }

// The input (io 0) or output (io 1) positions of `op_type` that hold parameters; null when none.
const std::vector<size_t>* ignored_of(const MeshOpTypes& ops, int io, const std::string& op_type) {
  auto it = ops.op_io_ignore_dicts[io].find(op_type);
  return it == ops.op_io_ignore_dicts[io].end() ? nullptr : &it->second;
}

bool listed(const std::vector<size_t>* positions, size_t pos) {
  return positions && std::find(positions->begin(), positions->end(), pos) != positions->end();
}

// The one producer pre_nodes(name) gives, or null: read where the index keeps it.
NodeProto* producer_of(const IRGraph& ir, const std::string& name) {
  auto it = ir.operands.find(name);
  return it == ir.operands.end() ? nullptr : it->second.input;
}

// The position of `axis` within `perm`; -1 when it is none of its entries.
int64_t new_axis_of(const std::vector<int64_t>& perm, int64_t axis) {
  auto it = std::find(perm.begin(), perm.end(), axis);
  return it == perm.end() ? -1 : static_cast<int64_t>(it - perm.begin());
}

std::optional<int64_t> attr_int(const IRGraph& ir, const NodeProto& node, const std::string& name) {
  const AttrValue v = ir.get_attr(node, name);
  if (v.kind() != AttrValue::Kind::INT) return std::nullopt;
  return v.as_int();
}

NodeProto* node_named(IRGraph& ir, const std::string& name) {
  const int64_t at = ir.index(name);
  return at < 0 ? nullptr : ir.node->Mutable(static_cast<int>(at));
}

}  // namespace

std::vector<NodeProto*> nodes_named(IRGraph& ir, const Names& names) {
  std::vector<std::pair<int64_t, NodeProto*>> at;
  bool indexed = static_cast<int64_t>(ir.nodes.size()) == ir.node->size();
  for (size_t k = 0; k < names.size() && indexed; ++k) {
    const int64_t i = ir.index(names[k]);
    indexed = i >= 0 && i < ir.node->size() && ir.node->Get(static_cast<int>(i)).name() == names[k];
    if (indexed) at.emplace_back(i, ir.node->Mutable(static_cast<int>(i)));
  }
  std::vector<NodeProto*> out;
  if (!indexed) {
    note_unrecordable_read();  // a scan of the list
    const std::unordered_set<std::string> wanted(names.begin(), names.end());
    for (int ni = 0; ni < ir.node->size(); ++ni)
      if (wanted.count(ir.node->Get(ni).name())) out.push_back(ir.node->Mutable(ni));
    return out;
  }
  std::sort(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < at.size(); ++k)
    if (k == 0 || at[k].first != at[k - 1].first) out.push_back(at[k].second);
  return out;
}

const MeshOpTypes& mesh_op_types() {
  static const MeshOpTypes ops = [] {
    MeshOpTypes o;
    o.tp_change_param_op_type = {"ArgMax",     "ArgMin",  "Split",         "Concat", "Gather", "exSoftmax13",
                                 "LogSoftmax", "ReduceMax", "exStandardize", "exGate", "Expand", "Slice"};
    o.tp_free_op_type = {"Abs",       "Add",         "And",        "Asin",     "Acos",      "Atan",  "Cast",
                         "Ceil",      "Cos",         "Div",        "Dropout",  "Exp",       "Erf",   "Equal",
                         "Floor",     "Greater",     "Hardmax",    "Identity", "Less",      "Log",   "Mod",
                         "Mul",       "Neg",         "NonZero",    "Not",      "Or",        "Pow",   "Sigmoid",
                         "Sign",      "Sin",         "Sinh",       "Sqrt",     "Sub",       "Tan",   "Tanh",
                         "Where",     "Clip",        "Celu",       "Elu",      "Gelu",      "HardSigmoid",
                         "LeakyRelu", "LogSigmoid",  "PRelu",      "Relu",     "Selu",      "Softplus",
                         "Softsign",  "ThresholdedRelu"};
    o.tp_free_op_type.insert(o.tp_free_op_type.end(), o.tp_change_param_op_type.begin(),
                             o.tp_change_param_op_type.end());
    o.axis_bound_op_type = {"Hardmax", "NonZero"};
    o.op_io_ignore_dicts[0] = {{"Split", {1}},     {"Gather", {1}}, {"Clip", {1, 2}},
                               {"ReduceMax", {1}}, {"Expand", {1}}, {"Slice", {1, 2, 3, 4}}};
    for (const auto& t : o.tp_free_op_type) {
      if (has(o.axis_bound_op_type, t)) continue;
      MeshOpTypes::Passing p;
      for (int io = 0; io < 2; ++io)
        if (const std::vector<size_t>* params = ignored_of(o, io, t)) p.params[io] = *params;
      p.changes_params = has(o.tp_change_param_op_type, t);
      o.passing.try_emplace(t, std::move(p));
    }
    // The slots point at the map's entries, which a move of the map keeps where they are.
    o.lay_out();
    return o;
  }();
  return ops;
}

void MeshOpTypes::lay_out() {
  size_t cap = 16;
  while (cap < 4 * passing.size()) cap <<= 1;
  slots.assign(cap, Slot{});
  for (const auto& [type, p] : passing) {
    size_t i = slot_of(type, cap - 1);
    while (slots[i].passing) i = (i + 1) & (cap - 1);
    slots[i] = {type, &p};
  }
}

const MeshOpTypes::Passing* MeshOpTypes::passing_of(const std::string& op_type) const {
  if (slots.empty()) {
    auto it = passing.find(op_type);
    return it == passing.end() ? nullptr : &it->second;
  }
  const size_t mask = slots.size() - 1;
  for (size_t i = slot_of(op_type, mask); slots[i].passing; i = (i + 1) & mask)
    if (slots[i].type == op_type) return slots[i].passing;
  return nullptr;
}

// ---- region search

void _func_is_tensor_tp_free(IRGraph& ir, const MeshOpTypes& ops, const std::string& t_name, MeshRegion& r) {
  if (r.is_seen(t_name)) return;
  if (is_const(ir, t_name)) {
    r.add_free(t_name);
    return;
  }
  // A tensor has at most one producer in the graph's index; its readers follow it, in the
  // same entry: one look-up answers both. Nothing below edits the graph, so the index's own
  // reader list is read in place.
  static const std::vector<NodeProto*> no_readers;
  NodeProto* producer = nullptr;
  const std::vector<NodeProto*>* next = &no_readers;
  if (auto it = ir.operands.find(t_name); it != ir.operands.end()) {
    producer = it->second.input;
    next = &it->second.outputs.nodes();
  }
  const std::vector<NodeProto*>& next_nodes = *next;

  Names surround_tensor;
  // Neither free nor block on entry (seen above), and only marked block here: the first
  // reader a mesh does not pass marks it, the others need not ask.
  bool blocked = false, touching = false;
  auto look_at = [&](const NodeProto* n) {
    const MeshOpTypes::Passing* passing = ops.passing_of(n->op_type());
    if (!passing) {
      if (!blocked) r.add_block(t_name);
      blocked = true;
      return;
    }
    touching = true;
    auto visit = [&](const auto& names, int io) {
      const std::vector<size_t>* params = &passing->params[io];
      for (int i = 0; i < names.size(); ++i) {
        const std::string& t = names.Get(i);
        // An omitted optional input names no tensor.
        if (t.empty()) continue;
        const bool already_exist = t == t_name || r.is_seen(t);
        if (!already_exist && !listed(params, static_cast<size_t>(i))) surround_tensor.push_back(t);
      }
    };
    visit(n->input(), 0);
    visit(n->output(), 1);
  };
  if (producer) look_at(producer);
  for (const NodeProto* n : next_nodes) look_at(n);
  size_t non_const = 0;
  for (const auto& t : surround_tensor) non_const += is_const(ir, t) ? 0 : 1;

  if (non_const < 2)
    r.candidate_tensors.insert(r.candidate_tensors.end(), std::make_move_iterator(surround_tensor.begin()),
                               std::make_move_iterator(surround_tensor.end()));
  else
    r.branch_tensors_dict.hold(t_name, std::move(surround_tensor));

  if (is_model_input(ir, t_name) || is_model_output(ir, t_name)) {
    if (!r.is_block(t_name)) r.add_block(t_name);
  } else if (non_const >= 2 && !r.is_block(t_name)) {
    r.add_branch_block(t_name);
  } else if (!r.is_block(t_name) && !r.is_free(t_name)) {
    r.add_free(t_name);
  }
  r.walked(t_name, touching);
}

namespace {

// A tensor of the region as the pass-op search reads it: its producer and, when a mesh
// passes the producer's type, that type's entry.
struct Member {
  const std::string* name;
  const NodeProto* producer;
  const MeshOpTypes::Passing* passing;
};

Member member_of(IRGraph& ir, const MeshOpTypes& ops, const std::string& t) {
  const NodeProto* producer = producer_of(ir, t);
  return {&t, producer, producer ? ops.passing_of(producer->op_type()) : nullptr};
}

// The nodes wholly inside the region (see _func_get_tp_pass_op), as the graph's own nodes:
// the planner asks them by name without a copy of each. `free` and `block` are the two lists.
// A search's trial gives its region (`listed_in`), whose marks hold the lists' tensors.
void pass_ops_of(const std::vector<Member>& free, const std::vector<Member>& block, const MeshRegion* listed_in,
                 std::vector<const NodeProto*>& pass_op, std::vector<const NodeProto*>& param_changed) {
  // The region's tensors are the two lists together, asked once per input and output of
  // every node around them.
  // Most regions hold a few tensors, asked in place; a large one gets a set of views of the
  // two lists, which outlive the call.
  constexpr size_t kScanned = 24;
  const bool hashed = !listed_in && free.size() + block.size() > kScanned;
  std::unordered_set<std::string_view> region;
  if (hashed) {
    for (const Member& m : free) region.insert(*m.name);
    for (const Member& m : block) region.insert(*m.name);
  }
  auto in = [](const std::vector<Member>& list, const std::string& t) {
    return std::any_of(list.begin(), list.end(), [&](const Member& m) { return *m.name == t; });
  };
  auto in_region = [&](const std::string& t) {
    if (listed_in) return listed_in->is_listed(t);
    if (hashed) return region.count(std::string_view(t)) > 0;
    return in(free, t) || in(block, t);
  };
  auto visit = [&](const Member& m) {
    if (!m.passing) return;
    const NodeProto& n = *m.producer;
    const std::vector<size_t>* in_params = &m.passing->params[0];
    const std::vector<size_t>* out_params = &m.passing->params[1];
    bool valid = true;
    for (int i = 0; i < n.input_size() && valid; ++i)
      if (!listed(in_params, static_cast<size_t>(i))) valid = in_region(n.input(i));
    for (int i = 0; i < n.output_size() && valid; ++i)
      if (!listed(out_params, static_cast<size_t>(i))) valid = in_region(n.output(i));
    if (!valid) return;
    pass_op.push_back(&n);
    if (m.passing->changes_params) param_changed.push_back(&n);
  };
  for (const Member& m : free) visit(m);
  for (const Member& m : block) visit(m);
}

Names names_of(const std::vector<const NodeProto*>& nodes) {
  Names out;
  out.reserve(nodes.size());
  for (const NodeProto* n : nodes) out.push_back(n->name());
  return out;
}

}  // namespace

std::pair<Names, Names> _func_get_tp_pass_op(IRGraph& ir, const MeshOpTypes& ops, const Names& tp_free_tensors,
                                             const Names& tp_block_tensors) {
  std::vector<Member> free, block;
  for (const std::string& t : tp_free_tensors) free.push_back(member_of(ir, ops, t));
  for (const std::string& t : tp_block_tensors) block.push_back(member_of(ir, ops, t));
  std::vector<const NodeProto*> pass_op, param_changed;
  pass_ops_of(free, block, nullptr, pass_op, param_changed);
  return {names_of(pass_op), names_of(param_changed)};
}

// ---- vote helpers

std::string perm_key(const std::vector<int64_t>& perm) {
  std::string key;
  for (size_t i = 0; i < perm.size(); ++i) {
    if (i) key += ',';
    key += std::to_string(perm[i]);
  }
  return key;
}

std::vector<int64_t> _get_inverse_perm(const std::vector<int64_t>& perm) {
  std::vector<int64_t> inv;
  for (size_t i = 0; i < perm.size(); ++i) {
    const int64_t pos = new_axis_of(perm, static_cast<int64_t>(i));
    if (pos < 0) throw Error(std::to_string(i) + " is not in list");
    inv.push_back(pos);
  }
  return inv;
}

namespace {

std::vector<std::vector<int64_t>> eq_perms_of(const std::vector<int64_t>& perm, const std::optional<IntShape>& shape) {
  if (!shape || shape->empty() || shape->size() != perm.size()) return {};
  return get_equivalent_perm_for_tp(perm, *shape, std::nullopt);
}

// Whether `perm` holds each of 0..size-1 once (up to 64 entries; a longer one counts as not).
bool is_small_perm(const std::vector<int64_t>& perm) {
  const size_t n = perm.size();
  if (n > 64) return false;
  uint64_t seen = 0;
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(n) || (seen >> p & 1)) return false;
    seen |= uint64_t{1} << p;
  }
  return true;
}

// Calls `f` with each of eq_perms_of(perm, shape), in its order, in one reused buffer. For a
// true permutation the equivalents keep every slot that holds an axis of extent != 1 and
// fill the others with the 1-axes in each order, the first slot taking the last of them.
template <class F>
void for_each_eq_perm(const std::vector<int64_t>& perm, const std::optional<IntShape>& shape, F&& f) {
  if (!shape || shape->empty() || shape->size() != perm.size()) return;
  if (!is_small_perm(perm)) {
    for (const auto& eq : get_equivalent_perm_for_tp(perm, *shape, std::nullopt)) f(eq);
    return;
  }
  // At most 64 entries each (a small perm): kept on the stack, as every vote of every trial
  // comes here.
  int64_t one_axes[64], slots[64];
  size_t ones = 0, n_slots = 0;
  for (size_t i = 0; i < shape->size(); ++i)
    if ((*shape)[i] == 1) one_axes[ones++] = static_cast<int64_t>(i);
  for (size_t j = 0; j < perm.size(); ++j)
    if ((*shape)[static_cast<size_t>(perm[j])] == 1) slots[n_slots++] = static_cast<int64_t>(j);
  std::vector<int64_t> eq = perm;
  do {
    for (size_t k = 0; k < n_slots; ++k) eq[static_cast<size_t>(slots[k])] = one_axes[ones - 1 - k];
    f(std::as_const(eq));
  } while (std::next_permutation(one_axes, one_axes + ones));
}

std::size_t hash_perm(const std::vector<int64_t>& perm) {
  std::size_t h = perm.size();
  for (int64_t p : perm) h = h * 1000003u ^ static_cast<std::size_t>(p);
  return h;
}

// The planner's vote: a count per permutation, in the order each was first voted (a tie goes
// to the earlier one). A few keys are scanned; many (high ranks, many 1-axes) get an index.
class PermVotes {
 public:
  void add(const std::vector<int64_t>& perm) {
    if (entries_.size() < kScanned) {
      for (auto& [key, count] : entries_)
        if (key == perm) {
          ++count;
          return;
        }
      entries_.emplace_back(perm, 1);
      if (entries_.size() == kScanned)
        for (size_t i = 0; i < entries_.size(); ++i) at_.emplace(entries_[i].first, i);
      return;
    }
    const auto [it, fresh] = at_.try_emplace(perm, entries_.size());
    if (fresh) entries_.emplace_back(perm, 0);
    ++entries_[it->second].second;
  }
  bool empty() const { return entries_.empty(); }
  // The highest count's permutation; the one voted first wins a tie.
  const std::vector<int64_t>& winner() const {
    const std::pair<std::vector<int64_t>, int64_t>* best = &entries_.front();
    for (const auto& e : entries_)
      if (e.second > best->second) best = &e;
    return best->first;
  }

 private:
  struct Hash {
    std::size_t operator()(const std::vector<int64_t>& p) const { return hash_perm(p); }
  };
  static constexpr size_t kScanned = 32;
  std::vector<std::pair<std::vector<int64_t>, int64_t>> entries_;
  std::unordered_map<std::vector<int64_t>, size_t, Hash> at_;
};

}  // namespace

void vote_perm(const std::vector<int64_t>& perm, const std::optional<IntShape>& shape,
               ordered_map<std::string, int64_t>& collect) {
  for (const auto& eq : eq_perms_of(perm, shape)) ++collect[perm_key(eq)];
}

bool _all_one_between(const IntShape& in_shape, int64_t axis, int64_t new_axis) {
  for (int64_t i = axis + 1; i < new_axis; ++i)
    if (i >= static_cast<int64_t>(in_shape.size()) || in_shape[static_cast<size_t>(i)] != 1) return false;
  return true;
}

bool perm_matches(const std::vector<int64_t>& most_perm, const std::vector<int64_t>& perm,
                  const std::optional<IntShape>& shape) {
  if (!shape || shape->empty() || shape->size() != perm.size()) return false;
  if (!is_small_perm(perm)) {
    const auto eq = eq_perms_of(perm, shape);
    return std::find(eq.begin(), eq.end(), most_perm) != eq.end();
  }
  // One of the equivalents (see for_each_eq_perm) without building them: `most_perm` agrees
  // with `perm` at every slot of an axis of extent != 1 and holds each 1-axis once elsewhere.
  if (most_perm.size() != perm.size()) return false;
  const auto n = static_cast<int64_t>(perm.size());
  uint64_t ones_seen = 0;
  for (size_t j = 0; j < perm.size(); ++j) {
    if ((*shape)[static_cast<size_t>(perm[j])] != 1) {
      if (most_perm[j] != perm[j]) return false;
      continue;
    }
    const int64_t q = most_perm[j];
    if (q < 0 || q >= n || (*shape)[static_cast<size_t>(q)] != 1 || (ones_seen >> q & 1)) return false;
    ones_seen |= uint64_t{1} << q;
  }
  return true;
}

// ---- planner

namespace {

// Whether the parameters of `n`, an operator whose parameters name axes, can follow
// `most_perm`. Axes must be non-negative entries of the permutation. `is_free` tells the
// region's free tensors.
template <class IsFree>
bool param_follows(IRGraph& ir, const std::vector<int64_t>& most_perm, const NodeProto& n, const IsFree& is_free) {
  const auto rank = static_cast<int64_t>(most_perm.size());
  const std::string& op = n.op_type();
  if (op == "Softmax" || op == "exSoftmax13" || op == "exGate") {
    const auto axis = attr_int(ir, n, "axis");
    const int64_t new_axis = axis ? new_axis_of(most_perm, *axis) : -1;
    if (new_axis < 0) return false;
    if (op == "exGate" ? new_axis != 1 : (new_axis != 1 && new_axis != 3)) return false;
  } else if (op == "exStandardize") {
    const std::vector<int64_t> axes = attr_ints(ir, n, "axes");
    const auto in_shape = known_ishape(ir, n.input(0));
    if (!in_shape || in_shape->size() != most_perm.size()) return false;
    std::set<int64_t> new_axes, wanted;
    IntShape new_shape;
    for (int64_t p : most_perm) new_shape.push_back((*in_shape)[static_cast<size_t>(p)]);
    for (int64_t a : axes) {
      if (a < 0 || a >= rank) return false;
      if ((*in_shape)[static_cast<size_t>(a)] != 1) new_axes.insert(new_axis_of(most_perm, a));
      if (new_shape[static_cast<size_t>(a)] != 1) wanted.insert(a);
    }
    if (new_axes != wanted) return false;
  } else if (op == "LogSoftmax") {
    // Below opset 13 it works on the block of axes from its own on: the remapped axis must
    // keep that block to the one axis, before and after.
    const auto axis = attr_int(ir, n, "axis");
    const auto in_shape = known_ishape(ir, n.input(0));
    if (!axis || !in_shape || in_shape->size() != most_perm.size()) return false;
    IntShape new_shape;
    for (int64_t p : most_perm) new_shape.push_back((*in_shape)[static_cast<size_t>(p)]);
    if (!works_along(ir, n, *in_shape, *axis) || !works_along(ir, n, new_shape, new_axis_of(most_perm, *axis)))
      return false;
  } else if (op == "ReduceMax" || op == "Expand") {
    if (n.input_size() < 2 || !ir.const_numel(n.input(1))) return false;
  } else if (op == "Slice") {
    // The attribute form of old opsets has no starts input and is declined.
    if (n.input_size() < 3 || !ir.get_const_optional(n, 3)) return false;
  } else if (op == "Gather" && is_free(n.input(0)) && is_const(ir, n.input(0))) {
    const auto axis = attr_int(ir, n, "axis");
    const auto in_shape = known_ishape(ir, n.input(0));
    if (!axis || !in_shape) return false;
    const int64_t new_axis = new_axis_of(most_perm, *axis);
    if (new_axis < 0) return false;
    if (new_axis > *axis && !_all_one_between(*in_shape, *axis, new_axis)) return false;
  }
  return true;
}

// Whether the operators whose parameters name axes can all follow `most_perm` (the first that
// cannot rejects the plan).
bool params_follow(IRGraph& ir, const std::vector<int64_t>& most_perm, const Names& param_changed_ops,
                   const Names& tp_free_tensors) {
  if (param_changed_ops.empty()) return true;
  auto is_free = [&](const std::string& t) { return has(tp_free_tensors, t); };
  for (const NodeProto* listed : nodes_named(ir, param_changed_ops))
    if (!param_follows(ir, most_perm, *listed, is_free)) return false;
  return true;
}

// A border tensor as the planner reads it: next_nodes, pre_nodes and known_ishape of it.
// Outside a shape set one lookup of the operand answers all three; a planner runs for every
// try of the rule and every trial of its search, and reads each border tensor once.
struct Border {
  const std::vector<NodeProto*>* next = nullptr;
  NodeProto* producer = nullptr;  // pre_nodes' one entry, or null when it has none
  std::optional<IntShape> shape;

  std::span<NodeProto* const> pre() const { return {&producer, producer ? size_t{1} : size_t{0}}; }
};

Border border_of(IRGraph& ir, const std::string& t) {
  Border b;
  if (!ir.dynamic_idx)
    if (auto it = ir.operands.find(t); it != ir.operands.end()) {
      const Operand& op = it->second;
      b.next = &op.outputs.nodes();
      b.producer = op.input;
      if (!op.shape.empty() && is_int_shape(op.shape)) b.shape = int_shape(op.shape);
      return b;
    }
  const std::vector<NodeProto*> pre = ir.pre_nodes(t);
  b.producer = pre.empty() ? nullptr : pre[0];
  b.shape = known_ishape(ir, t);
  b.next = &ir.next_nodes(t).nodes();
  return b;
}

// Whether `most_perm` only moves axes of extent 1 of `shape`, so a Reshape can stand for it.
bool reshape_compatible(const std::vector<int64_t>& most_perm, const std::optional<IntShape>& shape) {
  if (!shape || shape->size() != most_perm.size()) return false;
  std::vector<int64_t> non_1;
  for (int64_t p : most_perm)
    if ((*shape)[static_cast<size_t>(p)] != 1) non_1.push_back(p);
  return std::is_sorted(non_1.begin(), non_1.end());
}

}  // namespace

namespace {

enum class Act : unsigned char {
  change_cross_tp, insert_tp_for_next, unchanged, mount, remove_top_tp, bypass_top_tp, merge_top_tp, insert_tp,
  merge_top_rs, merge_bottom_rs
};

const char* act_name(Act a) {
  switch (a) {
    case Act::change_cross_tp: return "change_cross_tp";
    case Act::insert_tp_for_next: return "insert_tp_for_next";
    case Act::unchanged: return "unchanged";
    case Act::mount: return "mount:";
    case Act::remove_top_tp: return "remove_top_tp";
    case Act::bypass_top_tp: return "bypass_top_tp";
    case Act::merge_top_tp: return "merge_top_tp";
    case Act::insert_tp: return "insert_tp";
    case Act::merge_top_rs: return "merge_top_rs";
    case Act::merge_bottom_rs: return "merge_bottom_rs";
  }
  return "";
}

// A plan as the planner works it out: names are the graph's or the caller's own (which the
// call does not edit), so a trial of the region search builds no strings. `actions` holds
// every assignment in order (a tensor named twice is assigned twice, as in t_process_type).
struct Worked {
  std::vector<int64_t> most_perm;
  int64_t tp_num = 0;
  std::vector<const NodeProto*> change_cross_tp;  // by name: a node of the same name stands for it
  struct Action {
    const std::string* t;
    Act act;
    const std::string* mount = nullptr;  // the mount Transpose's output for Act::mount
  };
  std::vector<Action> actions;
};

// What the planner reads of one tensor of the region, read once: each stage asks it again,
// and the trials of a search plan over lists that only grow on a graph that does not change
// meanwhile.
struct TensorRead {
  const NodeProto* producer = nullptr;
  const MeshOpTypes::Passing* passing = nullptr;  // the producer's type's entry
  std::optional<size_t> rank;                     // known_rank
  // const_numel, asked only of a tensor without a rank: read at the first ask (it may throw).
  mutable std::optional<std::optional<int64_t>> numel;
  // read_in_body, read at the first ask: it walks every node that holds a graph.
  mutable std::optional<bool> in_body;
  Border border;                                  // border tensors only
  bool touches = false;  // border tensors: a reader or the producer is of a type a mesh passes
};

TensorRead read_free(IRGraph& ir, const MeshOpTypes& ops, const std::string& t, const MeshRegion*) {
  const Member m = member_of(ir, ops, t);
  TensorRead r;
  r.producer = m.producer;
  r.passing = m.passing;
  r.rank = known_rank(ir, t);
  return r;
}

// `searched`: the search that classified `t`, whose walk over the same producer and readers
// tells whether they touch a passing type.
TensorRead read_border(IRGraph& ir, const MeshOpTypes& ops, const std::string& t, const MeshRegion* searched) {
  TensorRead r;
  r.border = border_of(ir, t);
  // The border's producer is the one member_of would find: both read the operand's producer.
  r.producer = r.border.producer;
  r.passing = r.producer ? ops.passing_of(r.producer->op_type()) : nullptr;
  // The border's shape is what known_rank reads.
  if (r.border.shape) r.rank = r.border.shape->size();
  if (searched)
    if (const std::optional<bool> touches = searched->touches_of(t)) {
      r.touches = *touches;
      return r;
    }
  for (auto* n : *r.border.next)
    if ((r.touches = ops.passes(n->op_type()))) break;
  if (!r.touches)
    for (auto* n : r.border.pre())
      if ((r.touches = ops.passes(n->op_type()))) break;
  return r;
}

// A tensor of the plan's lists and what was read of it.
struct ReadAt {
  const std::string* name;
  const TensorRead* read;
  bool erased = false;  // a border tensor taken out as a crossing Transpose's tensor
};

bool in_body(const IRGraph& ir, const ReadAt& at) {
  if (!at.read->in_body) at.read->in_body = read_in_body(ir, *at.name);
  return *at.read->in_body;
}

// What the plan reads of each Transpose around it, read once in the order first asked (a
// read that throws comes where it did): its `perm`, and the node its name finds.
class TransposeReads {
 public:
  explicit TransposeReads(IRGraph& ir) : ir_(ir) {}
  const std::vector<int64_t>& perm_of(const NodeProto* n) {
    Read& r = read(n);
    if (!r.perm) r.perm = attr_ints(ir_, *n, "perm");
    return *r.perm;
  }
  // Asked only of a perm that voted, which holds each axis once.
  const std::vector<int64_t>& inverse_of(const NodeProto* n) {
    Read& r = read(n);
    if (!r.inverse) r.inverse = _get_inverse_perm(perm_of(n));
    return *r.inverse;
  }
  // The node of the graph's list bearing `n`'s name; null where none does (a node inside an
  // If branch, which the readers' lists hold), which the plan declines.
  NodeProto* named(const NodeProto* n) {
    Read& r = read(n);
    if (!r.named) r.named = node_named(ir_, n->name());
    return r.named;
  }

 private:
  struct Read {
    const NodeProto* node;
    std::optional<std::vector<int64_t>> perm, inverse;
    NodeProto* named = nullptr;
  };
  Read& read(const NodeProto* n) {
    auto [it, added] = at_.try_emplace(n, nullptr);
    if (added) it->second = &reads_.emplace_back(Read{n, std::nullopt, std::nullopt});
    return *it->second;
  }
  IRGraph& ir_;
  std::deque<Read> reads_;  // answers are handed out by reference
  std::unordered_map<const NodeProto*, Read*> at_;  // a region's thousand Transposes are asked again and again
};

// What a crossing Transpose `n` adds to the plan's balance of Transposes.
int64_t cross_balance(IRGraph& ir, const NodeProto& n, const std::vector<int64_t>& most_perm,
                      const std::vector<int64_t>& inv, TransposeReads& perms) {
  const std::string &in0 = n.input(0), &out0 = n.output(0);
  if (ir.next_nodes(in0).size() > 1 || is_model_output(ir, in0) || is_model_output(ir, out0)) return 2;
  const std::vector<int64_t>& p = perms.perm_of(&n);
  bool identity = p.size() == most_perm.size();
  for (size_t j = 0; j < most_perm.size() && identity; ++j) {
    const auto pj = static_cast<size_t>(most_perm[j]);
    identity = pj < p.size() && inv[static_cast<size_t>(p[pj])] == static_cast<int64_t>(j);
  }
  return identity ? -1 : 0;
}

// The action at border tensor `t` of the plan, adding what it does to the balance `tp_num`.
// `in_pass_op` tells the nodes wholly inside the region by name; `mark` hears the direction
// of each Transpose around `t`.
template <class InPassOp, class Mark>
Worked::Action border_action(IRGraph& ir, const std::string& t, const Border& border,
                             const std::vector<int64_t>& most_perm, TransposeReads& perms, const InPassOp& in_pass_op,
                             const Mark& mark, int64_t& tp_num) {
  const std::vector<NodeProto*>& next_nodes = *border.next;
  NodeProto* pre_node = is_model_input(ir, t) ? nullptr : border.producer;
  const std::optional<IntShape>& shape = border.shape;
  bool next_require_src_layout = is_model_output(ir, t);
  Worked::Action action{&t, Act::insert_tp};
  if (pre_node && in_pass_op(pre_node->name())) {
    for (NodeProto* n : next_nodes) {
      if (n->op_type() == "Transpose") {
        if (perm_matches(most_perm, perms.perm_of(n), shape)) tp_num -= 1;
        mark(*n, "down");
      } else if (!in_pass_op(n->name())) {
        next_require_src_layout = true;
      }
    }
    action.act = next_require_src_layout ? Act::insert_tp_for_next : Act::unchanged;
  } else {
    const std::string* mountable_tp = nullptr;
    for (NodeProto* n : next_nodes) {
      if (!in_pass_op(n->name()) && n->op_type() != "Transpose") next_require_src_layout = true;
      if (n->op_type() == "Transpose") {
        if (perm_matches(most_perm, perms.perm_of(n), shape)) {
          // An output without a name counts as none found.
          if (!mountable_tp || mountable_tp->empty()) mountable_tp = &n->output(0);
          else tp_num -= 1;
        }
        mark(*n, "down");
      }
    }
    if (mountable_tp && !mountable_tp->empty()) {
      action = {&t, Act::mount, mountable_tp};
    } else if (is_model_output(ir, t)) {
      action.act = Act::insert_tp;
    } else if (pre_node && pre_node->op_type() == "Transpose") {
      mark(*pre_node, "up");
      const bool undone = perm_matches(most_perm, perms.inverse_of(pre_node), shape);
      if (undone) action.act = next_require_src_layout ? Act::bypass_top_tp : Act::remove_top_tp;
      else action.act = next_require_src_layout ? Act::insert_tp : Act::merge_top_tp;
    } else if (pre_node && pre_node->op_type() == "Reshape") {
      action.act = reshape_compatible(most_perm, shape) && !next_require_src_layout ? Act::merge_top_rs : Act::insert_tp;
    } else if (next_nodes.size() == 1 && next_nodes[0]->op_type() == "Reshape") {
      action.act = reshape_compatible(most_perm, shape) ? Act::merge_bottom_rs : Act::insert_tp;
    } else {
      action.act = Act::insert_tp;
    }
  }
  if (action.act == Act::insert_tp || action.act == Act::insert_tp_for_next) tp_num += 1;
  else if (action.act == Act::remove_top_tp) tp_num -= 1;
  return action;
}

// The plan of a region (see _func_compute_opt_result) over the reads of its lists. A
// search's trial gives its region, whose marks answer which tensors the lists hold.
bool works_out(IRGraph& ir, const Names& tp_free_tensors, const std::vector<ReadAt>& free,
               std::vector<ReadAt>& block, TransposeReads& perms, const MeshRegion* listed_in,
               ordered_map<std::string, std::string>* tp_dir, Worked& plan) {
  // Stage 1: one rank for the whole region, then the border Transposes' vote.
  std::optional<size_t> rank;
  auto ranked = [&](const ReadAt& at) {
    const std::optional<size_t>& t_rank = at.read->rank;
    if (!t_rank) {
      if (!at.read->numel) at.read->numel = ir.const_numel(*at.name);
      const std::optional<int64_t>& numel = *at.read->numel;
      return numel && *numel <= 1;
    }
    if (!rank) rank = *t_rank;
    return *rank == *t_rank;
  };
  for (const ReadAt& f : free)
    if (!ranked(f)) return false;
  for (const ReadAt& b : block)
    if (!ranked(b)) return false;
  // The region's tensors change layout and the Transposes at its border move or go: a reader
  // inside an If branch or a Loop or Scan body (at any depth) could not follow, so no plan.
  for (const ReadAt& f : free)
    if (in_body(ir, f)) return false;
  for (const ReadAt& b : block)
    if (in_body(ir, b)) return false;

  PermVotes all_perms;
  std::vector<const NodeProto*> tp_refer;
  // By name: a node of the same name stands for one that voted.
  std::unordered_set<std::string_view> tp_refer_names;
  auto referred = [&](const NodeProto* n) { return tp_refer_names.count(n->name()) > 0; };
  // The planner only reads the graph: the index's reader lists are read in place.
  for (const ReadAt& b : block) {
    const Border& border = b.read->border;
    const std::vector<NodeProto*>& next_nodes = *border.next;
    const std::span<NodeProto* const> pre_nodes = border.pre();
    if (!b.read->touches) return false;
    const std::optional<IntShape>& shape = border.shape;
    bool perms_valid = true;
    // Every Transpose next to the border votes here first: a malformed perm ends the plan,
    // after the readers' list has had its first perm read.
    auto vote = [&](std::span<NodeProto* const> list, bool invert) {
      for (NodeProto* n : list) {
        if (n->op_type() != "Transpose") continue;
        if (referred(n)) {
          plan.change_cross_tp.push_back(n);
          continue;
        }
        const std::vector<int64_t>& perm = perms.perm_of(n);
        if (!perms_valid || !is_perm_of(perm, rank.value_or(perm.size()))) {
          perms_valid = false;
          return;
        }
        for_each_eq_perm(invert ? perms.inverse_of(n) : perm, shape,
                         [&](const std::vector<int64_t>& eq) { all_perms.add(eq); });
        tp_refer.push_back(n);
        tp_refer_names.insert(n->name());
      }
    };
    vote(pre_nodes, true);
    vote(next_nodes, false);
    if (!perms_valid) return false;
  }
  std::vector<const std::string*> tp_out, tp_in;
  for (const NodeProto* r : tp_refer) {
    NodeProto* n = perms.named(r);
    // A Transpose no node of the list bears the name of (one inside a branch): no plan.
    if (!n) return false;
    tp_out.push_back(&n->output(0));
    tp_in.push_back(&n->input(0));
  }
  // Whether a Transpose's output is another one's input: asked of every output, through a set
  // where the border holds many (a region around an input that thousands of nodes read).
  constexpr size_t kScannedInputs = 16;
  std::unordered_set<std::string_view> tp_in_names;
  if (tp_in.size() > kScannedInputs)
    for (const std::string* in : tp_in) tp_in_names.insert(*in);
  auto is_tp_input = [&](const std::string& t) {
    if (tp_in.size() > kScannedInputs) return tp_in_names.count(t) > 0;
    return std::any_of(tp_in.begin(), tp_in.end(), [&](const std::string* in) { return *in == t; });
  };
  for (const std::string* t : tp_out)
    if (is_tp_input(*t) && ir.next_nodes(*t).size() == 1) return false;
  if (all_perms.empty()) return false;

  plan.most_perm = all_perms.winner();
  const std::vector<int64_t>& most_perm = plan.most_perm;
  std::vector<const NodeProto*> tp_free_pass_op, param_changed_ops;
  {
    std::vector<Member> free_members, block_members;
    free_members.reserve(free.size());
    block_members.reserve(block.size());
    for (const ReadAt& f : free) free_members.push_back({f.name, f.read->producer, f.read->passing});
    for (const ReadAt& b : block) block_members.push_back({b.name, b.read->producer, b.read->passing});
    pass_ops_of(free_members, block_members, listed_in, tp_free_pass_op, param_changed_ops);
  }
  std::unordered_set<std::string_view> pass_op_names;
  for (const NodeProto* p : tp_free_pass_op) pass_op_names.insert(p->name());
  auto in_pass_op = [&](const std::string& name) { return pass_op_names.count(name) > 0; };

  // Stage 2: parameters that must follow the layout, then the Transposes inside the region.
  if (!param_changed_ops.empty() && !params_follow(ir, most_perm, names_of(param_changed_ops), tp_free_tensors))
    return false;
  auto erase_first = [&](const std::string& name) {
    for (ReadAt& b : block)
      if (!b.erased && *b.name == name) {
        b.erased = true;
        return;
      }
  };
  const std::vector<int64_t> inv = _get_inverse_perm(most_perm);
  for (const NodeProto* cross : plan.change_cross_tp) {
    NodeProto* n = perms.named(cross);
    if (!n) return false;
    const std::string &in0 = n->input(0), &out0 = n->output(0);
    plan.actions.push_back({&in0, Act::change_cross_tp});
    erase_first(in0);
    erase_first(out0);
    plan.tp_num += cross_balance(ir, *n, most_perm, inv, perms);
  }

  // Stage 3: the action at each remaining border tensor.
  auto mark = [&](const NodeProto& n, const char* dir) {
    if (tp_dir) (*tp_dir)[n.name()] = dir;
  };
  for (const ReadAt& b : block)
    if (!b.erased)
      plan.actions.push_back(
          border_action(ir, *b.name, b.read->border, most_perm, perms, in_pass_op, mark, plan.tp_num));
  return true;
}

std::vector<ReadAt> reads_at(const Names& list, const std::vector<TensorRead>& reads) {
  std::vector<ReadAt> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.push_back({&list[i], &reads[i]});
  return out;
}

}  // namespace

std::optional<MeshPlan> _func_compute_opt_result(IRGraph& ir, const MeshOpTypes& ops, const Names& tp_free_tensors,
                                                 Names& tp_block_tensors, ordered_map<std::string, std::string>* tp_dir,
                                                 const MeshRegion* searched) {
  std::vector<TensorRead> free_reads, block_reads;
  free_reads.reserve(tp_free_tensors.size());
  block_reads.reserve(tp_block_tensors.size());
  for (const std::string& t : tp_free_tensors) free_reads.push_back(read_free(ir, ops, t, searched));
  for (const std::string& t : tp_block_tensors) block_reads.push_back(read_border(ir, ops, t, searched));
  std::vector<ReadAt> block = reads_at(tp_block_tensors, block_reads);
  Worked w;
  TransposeReads transposes(ir);
  if (!works_out(ir, tp_free_tensors, reads_at(tp_free_tensors, free_reads), block, transposes, nullptr, tp_dir, w))
    return std::nullopt;
  MeshPlan plan;
  plan.most_perm = std::move(w.most_perm);
  plan.tp_num = w.tp_num;
  for (const NodeProto* n : w.change_cross_tp) plan.change_cross_tp.push_back(n->name());
  for (const Worked::Action& a : w.actions) {
    std::string& action = plan.t_process_type[*a.t];
    action = act_name(a.act);
    if (a.act == Act::mount) action += *a.mount;
  }
  Names kept;
  kept.reserve(tp_block_tensors.size());
  for (size_t i = 0; i < block.size(); ++i)
    if (!block[i].erased) kept.push_back(std::move(tp_block_tensors[i]));
  tp_block_tensors = std::move(kept);
  return plan;
}

namespace {

// The trials of one search, planned as the region grows. A trial's plan depends only on the
// search's lists, which only grow, on a graph that does not change meanwhile: what each
// tensor, border Transpose, crossing Transpose and axis-parameter node gives the plan is
// kept, and a trial works out only what changed since the last one (all of it when the
// vote's winner changes). A trial made anew took time in the square of a long region.
//
// Its answers are those of a trial made anew. Where keeping them would not give that for
// sure, it steps aside for the rest of the search and every later trial is made anew: a
// read that throws (where it throws in the order of reads counts), a Transpose whose vote
// would move to an earlier border tensor, a crossing Transpose the list has no node for, an
// axis-parameter node the name index does not place.
class GrowingPlan {
 public:
  // Whether closing the region here pays, or nullopt when the trial is to be made anew.
  std::optional<bool> closes(IRGraph& ir, const MeshRegion& r, const std::vector<TensorRead>& free_reads,
                             const std::vector<TensorRead>& block_reads, const std::vector<TensorRead>& branch_reads,
                             TransposeReads& perms) {
    if (off_) return std::nullopt;
    try {
      take_in(ir, r, free_reads, block_reads, branch_reads, perms);
      const std::optional<bool> answer = work_out(ir, r, block_reads, branch_reads, perms);
      if (off_) return std::nullopt;
      return answer;
    } catch (...) {
      off_ = true;
      return std::nullopt;
    }
  }

 private:
  // A vote's place in the order a trial votes in: the border list (the block list, then the
  // held-back branches), the tensor's place in it, the node's among the tensor's neighbours
  // (its producer first), the equivalent permutation's among those of the node.
  struct VoteAt {
    int list;
    size_t at, node, eq;
    auto operator<=>(const VoteAt&) const = default;
  };
  struct Tally {
    int64_t count = 0;
    VoteAt first{};
  };
  struct PermHash {
    std::size_t operator()(const std::vector<int64_t>& p) const { return hash_perm(p); }
  };
  // A tensor of the lists whose producer a mesh passes, until its producer is wholly inside
  // the region: `at` counts the inputs, then the outputs, found listed so far.
  struct Member {
    const NodeProto* producer;
    const MeshOpTypes::Passing* passing;
    size_t at = 0;
  };
  struct BorderAt {
    int list;
    size_t at;
    int64_t balance = 0;
    bool dirty = true, counted = false;
  };
  struct Param {
    const NodeProto* node;
    bool follows = true, dirty = true;
  };

  // Takes in the tensors listed since the last trial.
  void take_in(IRGraph& ir, const MeshRegion& r, const std::vector<TensorRead>& free_reads,
                              const std::vector<TensorRead>& block_reads, const std::vector<TensorRead>& branch_reads,
                              TransposeReads& perms) {
    if (!checked_index_) {
      // The parameters' nodes are found by name; the index must hold each node once.
      if (static_cast<int64_t>(ir.nodes.size()) != ir.node->size()) {
        note_unrecordable_read();  // a property of the whole list
        off_ = true;
      }
      checked_index_ = true;
    }
    for (; taken_[0] < r.tp_free_tensors.size() && !off_; ++taken_[0]) {
      const std::string& t = r.tp_free_tensors[taken_[0]];
      const TensorRead& read = free_reads[taken_[0]];
      take_tensor(ir, t, read);
      take_member(ir, r, read);
      if (auto it = gather_reads_.find(t); it != gather_reads_.end())
        for (size_t p : it->second) dirty_param(p);
      wake(ir, r, t);
    }
    const Names* lists[2] = {&r.tp_block_tensors, &r.branch_block_tensor};
    const std::vector<TensorRead>* reads[2] = {&block_reads, &branch_reads};
    for (int l = 0; l < 2; ++l)
      for (; taken_[l + 1] < lists[l]->size() && !off_; ++taken_[l + 1]) {
        const size_t at = taken_[l + 1];
        const std::string& t = (*lists[l])[at];
        const TensorRead& read = (*reads[l])[at];
        take_tensor(ir, t, read);
        take_member(ir, r, read);
        take_border(ir, l, at, t, read, perms);
        wake(ir, r, t);
      }
  }

  void take_tensor(IRGraph& ir, const std::string& t, const TensorRead& read) {
    if (!read.rank) {
      if (!read.numel) read.numel = ir.const_numel(t);
      if (!*read.numel || **read.numel > 1) rank_bad_ = true;
    } else if (!rank_) {
      rank_ = read.rank;
    } else if (*rank_ != *read.rank) {
      rank_bad_ = true;
    }
    if (in_body(ir, ReadAt{&t, &read})) in_body_ = true;
  }

  bool listed_at(const MeshRegion& r, const Member& m, size_t k) const {
    const NodeProto& n = *m.producer;
    const size_t ins = static_cast<size_t>(n.input_size());
    if (k < ins) return listed(&m.passing->params[0], k) || r.is_listed(n.input(static_cast<int>(k)));
    return listed(&m.passing->params[1], k - ins) || r.is_listed(n.output(static_cast<int>(k - ins)));
  }

  // Moves the member on past its listed tensors: into the region's pass nodes when none is
  // left, else waiting for the first that is not listed yet.
  void advance(IRGraph& ir, const MeshRegion& r, Member m) {
    const NodeProto& n = *m.producer;
    if (pass_names_.count(n.name())) return;
    const size_t all = static_cast<size_t>(n.input_size() + n.output_size());
    while (m.at < all && listed_at(r, m, m.at)) ++m.at;
    if (m.at < all) {
      const size_t ins = static_cast<size_t>(n.input_size());
      const std::string& t = m.at < ins ? n.input(static_cast<int>(m.at)) : n.output(static_cast<int>(m.at - ins));
      waiting_[t].push_back(m);
      return;
    }
    pass_names_.insert(n.name());
    if (auto it = beside_.find(n.name()); it != beside_.end())
      for (size_t b : it->second) dirty_border(b);
    if (m.passing->changes_params) take_param(ir, n.name());
  }

  void take_member(IRGraph& ir, const MeshRegion& r, const TensorRead& read) {
    if (read.passing) advance(ir, r, Member{read.producer, read.passing});
  }

  void wake(IRGraph& ir, const MeshRegion& r, const std::string& t) {
    auto it = waiting_.find(t);
    if (it == waiting_.end()) return;
    std::vector<Member> woken = std::move(it->second);
    waiting_.erase(it);
    for (const Member& m : woken) advance(ir, r, m);
  }

  // An axis-parameter node of the pass nodes, as the planner finds it by name.
  void take_param(IRGraph& ir, const std::string& name) {
    const int64_t i = ir.index(name);
    if (i < 0 || i >= ir.node->size() || ir.node->Get(static_cast<int>(i)).name() != name) {
      off_ = true;
      return;
    }
    const NodeProto* n = &ir.node->Get(static_cast<int>(i));
    const size_t p = params_.size();
    params_.push_back({n});
    dirty_params_.push_back(p);
    if (n->op_type() == "Gather" && n->input_size() > 0) gather_reads_[n->input(0)].push_back(p);
  }

  void dirty_param(size_t p) {
    if (params_[p].dirty) return;
    params_[p].dirty = true;
    dirty_params_.push_back(p);
  }

  void dirty_border(size_t b) {
    if (borders_[b].dirty) return;
    borders_[b].dirty = true;
    dirty_borders_.push_back(b);
  }

  void take_border(IRGraph& ir, int list, size_t at, const std::string& t, const TensorRead& read,
                   TransposeReads& perms) {
    if (++border_names_[t] > 1) repeated_border_ = true;
    if (cross_ends_.count(t)) erasing_ = true;
    if (!read.touches) untouched_ = true;
    size_t node = 0;
    for (NodeProto* n : read.border.pre()) take_neighbour(ir, n, VoteAt{list, at, node++, 0}, true, read, perms);
    for (NodeProto* n : *read.border.next) take_neighbour(ir, n, VoteAt{list, at, node++, 0}, false, read, perms);
    const size_t b = borders_.size();
    borders_.push_back({list, at});
    dirty_borders_.push_back(b);
    for (const NodeProto* n : read.border.pre()) beside_[n->name()].push_back(b);
    for (const NodeProto* n : *read.border.next) beside_[n->name()].push_back(b);
  }

  void take_neighbour(IRGraph& ir, NodeProto* n, VoteAt at, bool invert, const TensorRead& read,
                      TransposeReads& perms) {
    if (n->op_type() != "Transpose") return;
    // By name, as the planner refers to Transposes.
    const auto [ref, first] = first_ref_.try_emplace(n->name(), at);
    if (!first) {
      if (at < ref->second) {
        off_ = true;
        return;
      }
      take_cross(n, perms);
      return;
    }
    const std::vector<int64_t>& perm = perms.perm_of(n);
    if (!is_perm_of(perm, perm.size())) {
      ++malformed_;
    } else {
      ++well_formed_;
      ++well_formed_of_rank_[perm.size()];
      for_each_eq_perm(invert ? perms.inverse_of(n) : perm, read.border.shape, [&](const std::vector<int64_t>& eq) {
        vote(eq, at);
        ++at.eq;
      });
    }
    const NodeProto* named = perms.named(n);
    if (!named) {
      unnamed_voter_ = true;
      return;
    }
    // A voter's output that is another voter's input and has no other reader: no plan.
    const std::string& in = named->input(0);
    const std::string& out = named->output(0);
    voter_ins_.insert(in);
    if (single_outs_.count(in)) chained_ = true;
    if (ir.next_nodes(out).size() == 1) {
      single_outs_.insert(out);
      if (voter_ins_.count(out)) chained_ = true;
    }
  }

  void take_cross(const NodeProto* n, TransposeReads& perms) {
    const NodeProto* named = perms.named(n);
    if (!named) {
      off_ = true;
      return;
    }
    const std::string& in0 = named->input(0);
    const std::string& out0 = named->output(0);
    cross_ins_.insert(in0);
    cross_ends_.insert(in0);
    cross_ends_.insert(out0);
    if (border_names_.count(in0) || border_names_.count(out0)) erasing_ = true;
    crosses_.push_back(named);
  }

  void vote(const std::vector<int64_t>& perm, const VoteAt& at) {
    auto [it, fresh] = tallies_.try_emplace(perm, Tally{0, at});
    Tally& t = it->second;
    ++t.count;
    if (at < t.first) t.first = at;
    // A tally only gains (a count, an earlier first vote): the winner is the old one or this.
    if (!winner_ || t.count > winner_->second.count ||
        (t.count == winner_->second.count && t.first < winner_->second.first))
      winner_ = &*it;
  }

  // The trial itself, in the order of the planner's stages: each answers false where the
  // planner's first failing step would, having read all that the planner reads before it.
  std::optional<bool> work_out(IRGraph& ir, const MeshRegion& r, const std::vector<TensorRead>& block_reads,
                               const std::vector<TensorRead>& branch_reads, TransposeReads& perms) {
    if (off_) return std::nullopt;
    if (rank_bad_ || in_body_ || untouched_) return false;
    const size_t misranked = rank_ ? well_formed_ - well_formed_of_rank_[*rank_] : 0;
    if (malformed_ + misranked > 0 || unnamed_voter_ || chained_ || !winner_) return false;
    if (!most_perm_ || *most_perm_ != winner_->first) {
      most_perm_ = winner_->first;
      inverse_.reset();
      for (size_t p = 0; p < params_.size(); ++p) dirty_param(p);
      for (size_t b = 0; b < borders_.size(); ++b) dirty_border(b);
      crosses_done_ = 0;
      cross_balance_ = 0;
    }
    const std::vector<int64_t>& most_perm = *most_perm_;

    auto is_free = [&](const std::string& t) { return r.is_free(t); };
    for (size_t p : dirty_params_) {
      Param& param = params_[p];
      const bool follows = param_follows(ir, most_perm, *param.node, is_free);
      unfollowed_ += (follows ? 0 : 1) - (param.follows ? 0 : 1);
      param.follows = follows;
      param.dirty = false;
    }
    dirty_params_.clear();
    if (unfollowed_ > 0) return false;

    if (!inverse_) inverse_ = _get_inverse_perm(most_perm);
    for (; crosses_done_ < crosses_.size(); ++crosses_done_)
      cross_balance_ += cross_balance(ir, *crosses_[crosses_done_], most_perm, *inverse_, perms);

    auto in_pass_op = [&](const std::string& name) { return pass_names_.count(name) > 0; };
    auto no_mark = [](const NodeProto&, const char*) {};
    for (size_t b : dirty_borders_) {
      BorderAt& border = borders_[b];
      const std::string& t = border.list == 0 ? r.tp_block_tensors[border.at] : r.branch_block_tensor[border.at];
      const TensorRead& read = (border.list == 0 ? block_reads : branch_reads)[border.at];
      int64_t balance = 0;
      border_action(ir, t, read.border, most_perm, perms, in_pass_op, no_mark, balance);
      border_balance_ += balance - (border.counted ? border.balance : 0);
      border.balance = balance;
      border.counted = true;
      border.dirty = false;
    }
    dirty_borders_.clear();
    if (border_balance_ + cross_balance_ >= 0) return false;
    // Every border tensor given an action of its own but those of crossing Transposes: none
    // named twice, none a crossing Transpose's end, no two crossing Transposes on one input.
    return !repeated_border_ && !erasing_ && cross_ins_.size() == crosses_.size();
  }

  bool off_ = false, checked_index_ = false;
  size_t taken_[3] = {0, 0, 0};  // entries taken in of the free, block and branch lists
  // The rank of the tensors and whether they agree on one; whether one is read in a body.
  std::optional<size_t> rank_;
  bool rank_bad_ = false, in_body_ = false;
  // The border's Transposes: a border tensor next to no passing type; voters whose perm is
  // no permutation, or is one of each size; a voter outside the list; a voter chained to one.
  bool untouched_ = false, unnamed_voter_ = false, chained_ = false;
  size_t malformed_ = 0, well_formed_ = 0;
  std::unordered_map<size_t, size_t> well_formed_of_rank_;
  std::unordered_map<std::string_view, VoteAt> first_ref_;
  std::unordered_set<std::string_view> voter_ins_, single_outs_;
  std::unordered_map<std::vector<int64_t>, Tally, PermHash> tallies_;
  const std::pair<const std::vector<int64_t>, Tally>* winner_ = nullptr;
  std::optional<std::vector<int64_t>> most_perm_, inverse_;
  // The pass nodes by name, and the members waiting on a tensor to be listed.
  std::unordered_set<std::string_view> pass_names_;
  std::unordered_map<std::string_view, std::vector<Member>> waiting_;
  // The axis-parameter nodes, the Gathers among them by the tensor they gather from.
  std::vector<Param> params_;
  std::vector<size_t> dirty_params_;
  std::unordered_map<std::string_view, std::vector<size_t>> gather_reads_;
  int64_t unfollowed_ = 0;
  // Crossing Transposes (the list's node of each one's name), their inputs, both their ends;
  // the balance of those worked out for the winner.
  std::vector<const NodeProto*> crosses_;
  size_t crosses_done_ = 0;
  int64_t cross_balance_ = 0;
  std::unordered_set<std::string_view> cross_ins_, cross_ends_;
  bool erasing_ = false;
  // Border tensors, by name and by the names of the nodes around them.
  std::unordered_map<std::string, size_t> border_names_;
  bool repeated_border_ = false;
  std::vector<BorderAt> borders_;
  std::vector<size_t> dirty_borders_;
  std::unordered_map<std::string_view, std::vector<size_t>> beside_;
  int64_t border_balance_ = 0;
};

// The reads of a search's lists, by position: the lists only grow between trials (and a
// tensor's place in them stays), and the graph does not change during a search.
struct SearchReads {
  explicit SearchReads(IRGraph& ir) : transposes(ir) {}
  std::vector<TensorRead> free, block, branch_block;
  TransposeReads transposes;
  GrowingPlan plan;

  static void catch_up(IRGraph& ir, const MeshOpTypes& ops, std::vector<TensorRead>& reads, const Names& list,
                       TensorRead (*read)(IRGraph&, const MeshOpTypes&, const std::string&, const MeshRegion*),
                       const MeshRegion& r) {
    if (reads.size() > list.size()) reads.clear();
    for (size_t i = reads.size(); i < list.size(); ++i) reads.push_back(read(ir, ops, list[i], &r));
  }
};

// Whether closing the region here pays, as the plan of its lists with the held-back
// branches' tensors on the border would tell: a balance below zero, and every border tensor
// of it given an action but those of crossing Transposes.
bool closes_here(IRGraph& ir, const MeshOpTypes& ops, const MeshRegion& r, SearchReads& reads) {
  SearchReads::catch_up(ir, ops, reads.free, r.tp_free_tensors, read_free, r);
  SearchReads::catch_up(ir, ops, reads.block, r.tp_block_tensors, read_border, r);
  SearchReads::catch_up(ir, ops, reads.branch_block, r.branch_block_tensor, read_border, r);
  const std::optional<bool> closes =
      reads.plan.closes(ir, r, reads.free, reads.block, reads.branch_block, reads.transposes);
  if (closes) return *closes;
  std::vector<ReadAt> block = reads_at(r.tp_block_tensors, reads.block);
  for (const ReadAt& b : reads_at(r.branch_block_tensor, reads.branch_block)) block.push_back(b);
  const size_t border = block.size();
  Worked w;
  if (!works_out(ir, r.tp_free_tensors, reads_at(r.tp_free_tensors, reads.free), block, reads.transposes, &r, nullptr, w))
    return false;
  if (w.tp_num >= 0) return false;
  // The tensors t_process_type would hold, each once.
  constexpr size_t kScanned = 32;
  size_t processed = 0;
  if (w.actions.size() <= kScanned) {
    for (size_t i = 0; i < w.actions.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = *w.actions[j].t == *w.actions[i].t;
      processed += seen ? 0 : 1;
    }
  } else {
    std::unordered_set<std::string_view> seen;
    for (const Worked::Action& a : w.actions) processed += seen.insert(*a.t).second ? 1 : 0;
  }
  return border == processed - w.change_cross_tp.size();
}

}  // namespace

void _func_search_region(IRGraph& ir, const MeshOpTypes& ops, MeshRegion& r) {
  SearchReads reads(ir);
  while (!r.candidate_tensors.empty() || !r.branch_tensors_dict.empty()) {
    if (!r.candidate_tensors.empty()) {
      const std::string t_name = std::move(r.candidate_tensors.front());
      r.candidate_tensors.pop_front();
      _func_is_tensor_tp_free(ir, ops, t_name, r);
      continue;
    }
    // Only held-back branches remain: close the mesh here when that already pays.
    if (closes_here(ir, ops, r, reads)) {
      for (const std::string& t : r.branch_block_tensor) r.add_block(t);
      break;
    }
    auto [t_name, branch] = r.branch_tensors_dict.take_first();
    r.candidate_tensors.insert(r.candidate_tensors.end(), std::make_move_iterator(branch.begin()),
                               std::make_move_iterator(branch.end()));
    if (!r.is_seen(t_name)) r.add_free(t_name);
  }
}

}  // namespace vexo::rules_reduce
