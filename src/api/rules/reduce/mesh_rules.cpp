// Transpose elimination in a mesh of layout-free operators: the region around a seed
// Transpose takes one permuted layout, chosen by the vote of its border Transposes, so that
// border Transposes cancel.
#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "api/rules/reduce/mesh_plan.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/vexo_utils/perm.h"
#include "base/addon_kind/nd/nd.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

using Perm = std::vector<int64_t>;

bool has(const Names& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); }

bool holds(const std::vector<NodeProto*>& list, const NodeProto* n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

void add_once(std::vector<NodeProto*>& list, NodeProto* n) {
  if (!holds(list, n)) list.push_back(n);
}

Perm permuted(const Perm& shape, const Perm& perm) {
  Perm out;
  for (int64_t p : perm) out.push_back(shape.at(static_cast<size_t>(p)));
  return out;
}

int64_t pos_in(const Perm& perm, int64_t v) {
  return static_cast<int64_t>(std::find(perm.begin(), perm.end(), v) - perm.begin());
}

bool is_identity(const Perm& perm) {
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) return false;
  return true;
}

Tensor int_tensor(const Perm& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

bool axis_ok(int64_t a, size_t rank) { return a >= 0 && a < static_cast<int64_t>(rank); }

// Everything the plan's edits take for granted, checked before the first of them, so that a
// plan the graph cannot carry is turned down instead of failing half-applied.
bool plan_is_workable(IRGraph& ir, const MeshPlan& plan, const Names& tp_free_tensors, const Names& tp_free_pass_op,
                      const Names& param_changed_ops) {
  const Perm& most_perm = plan.most_perm;
  const size_t rank = most_perm.size();
  auto shape_ok = [&](const std::string& t) {
    const auto s = known_ishape(ir, t);
    return s && s->size() == rank;
  };
  auto transpose_of = [&](const std::string& t) -> NodeProto* {
    const auto pre = ir.pre_nodes(t);
    return !pre.empty() && pre[0]->op_type() == "Transpose" && attr_ints(ir, *pre[0], "perm").size() == rank ? pre[0]
                                                                                                            : nullptr;
  };
  // Region nodes by name, made at the first crossing Transpose: a long region has thousands.
  std::optional<std::unordered_set<std::string>> pass_set;
  auto in_region = [&](const NodeProto& n) {
    if (!pass_set) pass_set.emplace(tp_free_pass_op.begin(), tp_free_pass_op.end());
    return pass_set->count(n.name()) > 0;
  };
  for (const auto& [t, action] : plan.t_process_type) {
    const std::vector<NodeProto*>& next_nodes = ir.next_nodes(t);
    for (NodeProto* n : next_nodes)
      if (n->op_type() == "Transpose" && attr_ints(ir, *n, "perm").size() != rank) return false;
    if (action == "change_cross_tp") {
      const bool direct = next_nodes.size() != 1 || is_model_output(ir, t) || ir.next_nodes(*next_nodes[0]).size() != 1 ||
                          is_model_output(ir, next_nodes[0]->output(0));
      if (direct ? ir.pre_nodes(t).empty() : (next_nodes[0]->op_type() != "Transpose" || !shape_ok(t))) return false;
      if (direct) {
        // The input goes back to the old layout for the crossing Transpose and the readers
        // outside: its producer must write the region's layout, and no region node may read it.
        if (!in_region(*ir.pre_nodes(t)[0])) return false;
        for (NodeProto* n : next_nodes)
          if (in_region(*n) && !has(plan.change_cross_tp, n->name())) return false;
      }
      // Every reader of a crossing Transpose's output is handed the region's layout.
      for (NodeProto* n : next_nodes)
        if (has(plan.change_cross_tp, n->name()))
          for (NodeProto* reader : ir.next_nodes(*n))
            if (!in_region(*reader)) return false;
    } else if (action == "insert_tp_for_next") {
      if (ir.pre_nodes(t).empty()) return false;
    } else if (action == "unchanged" || action == "merge_bottom_rs") {
      if (!shape_ok(t)) return false;
    } else if (action.rfind("mount:", 0) == 0) {
      const NodeProto* mount = transpose_of(action.substr(6));
      if (!mount) return false;
      // The mount Transpose goes back in after its input's producer; without one the pass
      // places it before its readers as the graph had them, which leaves out the region's
      // readers it gains here: they must already come after it.
      if (ir.pre_nodes(t).empty())
        for (NodeProto* n : next_nodes)
          if (has(tp_free_pass_op, n->name()) && ir.index(*n) < ir.index(*mount)) return false;
    } else if (action == "remove_top_tp") {
      if (!transpose_of(t)) return false;
      // A reader that already gives the region's layout would be left reading the wrong one.
      for (NodeProto* n : next_nodes)
        if (n->op_type() == "Transpose" && perm_matches(most_perm, attr_ints(ir, *n, "perm"), known_ishape(ir, t)))
          return false;
    } else if (action == "bypass_top_tp") {
      if (!transpose_of(t)) return false;
    } else if (action == "merge_top_tp") {
      if (!transpose_of(t) || !shape_ok(t)) return false;
    } else if (action == "merge_top_rs") {
      const auto pre = ir.pre_nodes(t);
      if (pre.empty() || pre[0]->op_type() != "Reshape" || pre[0]->input_size() < 2 ||
          !ir.get_const(pre[0]->input(1)) || !shape_ok(t))
        return false;
    }
  }
  for (const auto& t : tp_free_tensors) {
    if (ir.consts.count(t)) {
      const auto c = ir.get_const(t);
      if (c && c->numel() > 1 && c->ndim() != rank) return false;
    } else if (!shape_ok(t)) {
      return false;
    }
  }
  for (const NodeProto* listed : nodes_named(ir, param_changed_ops)) {
    const NodeProto& n = *listed;
    const std::string& op = n.op_type();
    if (op == "ReduceMax" || op == "Slice") {
      const int idx = op == "Slice" ? 3 : 1;
      const auto axes = n.input_size() > idx ? ir.get_const(n.input(idx)) : std::nullopt;
      if (!axes) return false;
      for (int64_t a : const_ints(*axes))
        if (!axis_ok(a, rank)) return false;
    } else if (op == "Expand") {
      const auto shape = n.input_size() > 1 ? ir.get_const(n.input(1)) : std::nullopt;
      if (!shape || static_cast<size_t>(shape->numel()) != rank) return false;
    } else if (op != "exStandardize") {
      const AttrValue axis = ir.get_attr(n, "axis");
      if (axis.kind() != AttrValue::Kind::INT || !axis_ok(axis.as_int(), rank)) return false;
    }
  }
  return true;
}

// Every reader of the first output of `tp` reads `new_in` instead, those inside If branches
// and bodies too (the plan keeps the region's own tensors out of them, not what its border
// Transposes write).
void _pass_tp(IRGraph& ir, const NodeProto& tp, const std::string& new_in) {
  rewire_readers(ir, ir.next_nodes(tp), tp.output(0), new_in);
}

void set_inputs_named(IRGraph& ir, NodeProto& n, const std::string& from, const std::string& to) {
  for (int i = 0; i < n.input_size(); ++i)
    if (n.input(i) == from) ir.set_input(n, i, to);
}

void set_outputs_named(IRGraph& ir, NodeProto& n, const std::string& from, const std::string& to) {
  for (int i = 0; i < n.output_size(); ++i)
    if (n.output(i) == from) ir.set_output(n, i, to);
}

std::vector<std::optional<std::string>> outputs_of(const NodeProto& n) {
  return {n.output().begin(), n.output().end()};
}

// One call's application of an accepted plan.
struct MeshApply {
  IRGraph& ir;
  QuantTab& quant_tab;
  const Perm& most_perm;
  Perm perm_for_next;
  const Names& tp_free_pass_op;
  // The same names, asked once per reader of each border tensor.
  const std::unordered_set<std::string> pass_op_set;
  RuleResult res;
  Graph g;

  MeshApply(IRGraph& ir_, QuantTab& tab, const Perm& perm, const Names& pass_op)
      : ir(ir_), quant_tab(tab), most_perm(perm), perm_for_next(_get_inverse_perm(perm)), tp_free_pass_op(pass_op),
        pass_op_set(pass_op.begin(), pass_op.end()), g(ir_) {}

  bool passes(const NodeProto& n) const { return pass_op_set.count(n.name()) > 0; }

  Perm remapped(const Perm& perm) const {
    Perm out;
    for (int64_t p : perm) out.push_back(perm_for_next[static_cast<size_t>(p)]);
    return out;
  }

  void tp(const std::vector<OpInput>& in, const Perm& perm, const OpOutputs& outs = {}, std::string* name = nullptr) {
    const OpResult r = g.op("Transpose", in, outs, std::nullopt, std::nullopt, {{"perm", AttrValue(perm)}});
    if (name) *name = r.name;
  }

  // A reading Transpose that matches the region's layout goes; its readers read `src`
  // (an Identity keeps a model output's name). Otherwise it follows the new layout.
  void fix_reader_tp(NodeProto* nod, const std::optional<IntShape>& shape, const std::string& src, bool remap) {
    const Perm perm = attr_ints(ir, *nod, "perm");
    if (perm_matches(most_perm, perm, shape)) {
      add_once(res.nodes_rm, nod);
      if (is_model_output(ir, nod->output(0))) g.op("Identity", {src}, OpOutputs::of(outputs_of(*nod)));
      _pass_tp(ir, *nod, src);
    } else if (remap) {
      ir.set_attr(*nod, "perm", AttrValue(remapped(perm)));
    }
  }

  void set_shape(const std::string& t, const IntShape& shape) { ir.set_shape(t, to_shape(shape)); }

  void change_cross_tp(const std::string& t, const std::vector<NodeProto*>& pre_nodes,
                       const std::vector<NodeProto*>& next_nodes, const IntShape& shape, const Names& cross) {
    const bool directly_insert = next_nodes.size() != 1 || is_model_output(ir, t) ||
                                 ir.next_nodes(*next_nodes[0]).size() != 1 ||
                                 is_model_output(ir, next_nodes[0]->output(0));
    if (directly_insert) {
      std::string prev_new_out;
      tp({Absent{}}, perm_for_next, OpOutputs::of(t), &prev_new_out);
      set_outputs_named(ir, *pre_nodes[0], t, prev_new_out);
      for (NodeProto* nod : next_nodes) {
        if (nod->op_type() != "Transpose" || !has(cross, nod->name())) continue;
        std::string next_new_in;
        tp({nod->output(0)}, most_perm, {}, &next_new_in);
        const std::string out0 = nod->output(0);
        for (NodeProto* nn : ir.next_nodes(*nod)) set_inputs_named(ir, *nn, out0, next_new_in);
      }
      return;
    }
    NodeProto* cross_tp = next_nodes[0];
    const IntShape new_shape = permuted(shape, most_perm);
    set_shape(t, new_shape);
    const Perm new_perm = permuted(remapped(attr_ints(ir, *cross_tp, "perm")), most_perm);
    res.nodes_rm.push_back(cross_tp);
    if (!is_identity(new_perm)) {
      tp({t}, new_perm, OpOutputs::of(outputs_of(*cross_tp)));
      set_shape(cross_tp->output(0), permuted(new_shape, new_perm));
    } else {
      const std::string out0 = cross_tp->output(0);
      for (NodeProto* nod : ir.next_nodes(*cross_tp)) set_inputs_named(ir, *nod, out0, t);
    }
  }

  void insert_tp_for_next(const std::string& t, const std::vector<NodeProto*>& pre_nodes,
                          const std::vector<NodeProto*>& next_nodes, const std::optional<IntShape>& shape) {
    std::string x;
    tp({t}, perm_for_next, {}, &x);
    NodeProto& added = *g.nodes.back();
    added.set_input(0, x);
    added.set_output(0, t);
    set_outputs_named(ir, *pre_nodes[0], t, x);
    for (NodeProto* nod : next_nodes) {
      if (passes(*nod)) set_inputs_named(ir, *nod, t, x);
      if (nod->op_type() == "Transpose") fix_reader_tp(nod, shape, x, false);
    }
  }

  void unchanged(const std::string& t, const std::vector<NodeProto*>& next_nodes, const IntShape& shape) {
    for (NodeProto* nod : next_nodes)
      if (nod->op_type() == "Transpose") fix_reader_tp(nod, shape, t, true);
    set_shape(t, permuted(shape, most_perm));
  }

  void mount(const std::string& t, const std::string& mount_tp, const std::vector<NodeProto*>& next_nodes) {
    NodeProto* from_tp = ir.pre_nodes(mount_tp)[0];
    add_once(res.nodes_rm, from_tp);
    g.nodes.push_back(std::make_unique<NodeProto>(*from_tp));
    const Perm mount_perm = attr_ints(ir, *from_tp, "perm");
    const auto mount_in_shape = known_ishape(ir, from_tp->input(0));
    const std::vector<NodeProto*> parallel_tps = ir.next_nodes(from_tp->input(0));
    for (NodeProto* sib : parallel_tps) {
      if (sib->op_type() != "Transpose" || sib == from_tp) continue;
      if (!perm_matches(attr_ints(ir, *sib, "perm"), mount_perm, mount_in_shape)) continue;
      add_once(res.nodes_rm, sib);
      if (is_model_output(ir, sib->output(0))) g.op("Identity", {mount_tp}, OpOutputs::of(outputs_of(*sib)));
      _pass_tp(ir, *sib, from_tp->output(0));
    }
    for (NodeProto* nod : next_nodes)
      if (passes(*nod)) set_inputs_named(ir, *nod, t, mount_tp);
  }

  void remove_top_tp(const std::string& t, const std::vector<NodeProto*>& pre_nodes,
                     const std::vector<NodeProto*>& next_nodes) {
    NodeProto* top = pre_nodes[0];
    add_once(res.nodes_rm, top);
    // Matching reading Transposes were turned down before the first edit.
    for (NodeProto* nod : next_nodes) {
      set_inputs_named(ir, *nod, t, top->input(0));
      if (nod->op_type() == "Transpose") ir.set_attr(*nod, "perm", AttrValue(remapped(attr_ints(ir, *nod, "perm"))));
    }
  }

  void region_reads(const std::string& t, const std::vector<NodeProto*>& next_nodes, const std::string& src) {
    for (NodeProto* nod : next_nodes)
      if (passes(*nod)) set_inputs_named(ir, *nod, t, src);
  }

  void fix_reader_tps(const std::vector<NodeProto*>& next_nodes, const std::string& t, const IntShape& shape) {
    for (NodeProto* nod : next_nodes)
      if (nod->op_type() == "Transpose") fix_reader_tp(nod, shape, t, true);
  }

  void merge_top_tp(const std::string& t, NodeProto* top, const std::vector<NodeProto*>& next_nodes,
                    const IntShape& shape) {
    ir.set_attr(*top, "perm", AttrValue(permuted(attr_ints(ir, *top, "perm"), most_perm)));
    set_shape(t, permuted(shape, most_perm));
    fix_reader_tps(next_nodes, t, shape);
  }

  void merge_top_rs(const std::string& t, NodeProto* rs, const std::vector<NodeProto*>& next_nodes,
                    const IntShape& shape) {
    const IntShape new_shape = permuted(shape, most_perm);
    set_shape(t, new_shape);
    ir.set_const(rewrite_const_input(ir, *rs, 1, "_mesh", quant_tab), int_tensor(new_shape));
    fix_reader_tps(next_nodes, t, shape);
  }

  // Inner tensors take the new layout; constants are transposed (a reader outside the
  // region keeps the old value under the old name).
  void relayout(const Names& tp_free_tensors) {
    // The data slots of the pass nodes by the name they read, in the nodes' order: made once,
    // not walked again for each constant of a long region.
    std::optional<std::unordered_map<std::string, std::vector<std::pair<NodeProto*, int>>>> reads_of;
    for (const auto& t : tp_free_tensors) {
      if (!ir.consts.count(t)) {
        set_shape(t, permuted(*known_ishape(ir, t), most_perm));
        continue;
      }
      const auto data = ir.get_const(t);
      if (!data || data->numel() <= 1) continue;
      if (!reads_of) {
        reads_of.emplace();
        for (NodeProto* n : nodes_named(ir, tp_free_pass_op)) {
          const auto ignore = mesh_op_types().op_io_ignore_dicts[0].find(n->op_type());
          for (int i = 0; i < n->input_size(); ++i) {
            // A parameter slot (a Clip bound, split sizes) keeps the value it had.
            const bool param = ignore != mesh_op_types().op_io_ignore_dicts[0].end() &&
                               std::find(ignore->second.begin(), ignore->second.end(), static_cast<size_t>(i)) !=
                                   ignore->second.end();
            if (!param) (*reads_of)[n->input(i)].emplace_back(n, i);
          }
        }
      }
      const auto found = reads_of->find(t);
      if (found == reads_of->end()) continue;
      const Tensor new_data = addon::nd::permute(*data, data->shape(), most_perm);
      for (auto [n, i] : found->second)
        if (n->input(i) == t) {
          const std::string name = rewrite_const_input(ir, *n, static_cast<size_t>(i), "_mesh", quant_tab);
          ir.set_const(name, new_data);
          drop_moved_channel_record(quant_tab, name, data->shape(), new_data.shape());
        }
    }
  }

  void remap_params(const Names& param_changed_ops) {
    if (param_changed_ops.empty()) return;
    for (NodeProto* n : nodes_named(ir, param_changed_ops)) {
      const std::string& op = n->op_type();
      if (op == "ReduceMax" || op == "Slice") {
        const size_t idx = op == "Slice" ? 3 : 1;
        const Tensor axes = *ir.get_const(n->input(static_cast<int>(idx)));
        Perm new_axes;
        for (int64_t a : const_ints(axes)) new_axes.push_back(pos_in(most_perm, a));
        // A Slice's starts, ends and steps share the axes' element type: int32 ones stay so.
        const Tensor::Shape shape{static_cast<int64_t>(new_axes.size())};
        ir.set_const(rewrite_const_input(ir, *n, idx, "_mesh", quant_tab),
                     axes.dtype() == DType::INT32
                         ? Tensor(shape, std::vector<int32_t>(new_axes.begin(), new_axes.end()))
                         : int_tensor(new_axes));
      } else if (op == "Expand") {
        const Perm shape = const_ints(*ir.get_const(n->input(1)));
        ir.set_const(rewrite_const_input(ir, *n, 1, "_mesh", quant_tab), int_tensor(permuted(shape, most_perm)));
      } else if (op != "exStandardize") {
        NodeProto* target = n;
        if (holds(res.nodes_rm, n))
          for (auto& added : g.nodes)
            if (added->name() == n->name()) {
              target = added.get();
              break;
            }
        ir.set_attr(*target, "axis", AttrValue(pos_in(most_perm, ir.get_attr(*target, "axis").as_int())));
      }
    }
  }
};

// Before:  A -> Transpose(0,2,3,1) -> Relu -> Add(c) -> Transpose(0,3,1,2) -> B
// After:   A -> Relu -> Add(c') -> B        (c' = c transposed; axis parameters remapped)
RuleResult _p_reduce_tp_in_mesh(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab, const std::string& direction) {
  const MeshOpTypes& ops = mesh_op_types();
  NodeProto* seed = nodes[0];
  const auto seed_shape = known_shape(ir, seed->output(0));
  if (!seed_shape || seed_shape->size() != 4) return {};

  MeshRegion r;
  if (direction == "forward") r.candidate_tensors.assign(seed->output().begin(), seed->output().end());
  else r.candidate_tensors.assign(seed->input().begin(), seed->input().end());
  _func_search_region(ir, ops, r);
  Names tp_free_tensors;
  for (const auto& t : r.tp_free_tensors)
    if (!r.is_block(t)) tp_free_tensors.push_back(t);
  Names& tp_block_tensors = r.tp_block_tensors;
  // A name twice in either list ends the rule.
  for (const Names* list : {&tp_free_tensors, &tp_block_tensors}) {
    std::unordered_set<std::string> seen;
    for (const std::string& t : *list)
      if (!seen.insert(t).second) return {};
  }

  ordered_map<std::string, std::string> tp_dir;
  // The planner takes the crossing Transposes' tensors out of the border list; the nodes
  // around them are still inside the region, as the planner counted them.
  const Names region_block = tp_block_tensors;
  const auto plan = _func_compute_opt_result(ir, ops, tp_free_tensors, tp_block_tensors, &tp_dir, &r);
  bool accepted = plan && plan->tp_num < 0 &&
                  tp_block_tensors.size() == plan->t_process_type.size() - plan->change_cross_tp.size();
  std::pair<Names, Names> pass_ops;
  if (accepted) {
    pass_ops = _func_get_tp_pass_op(ir, ops, tp_free_tensors, region_block);
    accepted = plan_is_workable(ir, *plan, tp_free_tensors, pass_ops.first, pass_ops.second);
  }
  if (PlanOnly* p = t_plan_only) {
    p->accepted = accepted;
    return {};
  }
  if (!accepted) {
    for (const auto& [name, mark] : tp_dir)
      ir.op_ruler_pause[std::string("reduce_tp_in_mesh_") + (mark == "up" ? "forward" : "backward")].push_back(name);
    return {};
  }

  const auto& [tp_free_pass_op, param_changed_ops] = pass_ops;
  MeshApply a(ir, quant_tab, plan->most_perm, tp_free_pass_op);
  for (const auto& [t_name, action] : plan->t_process_type) {
    const std::vector<NodeProto*> pre_nodes = ir.pre_nodes(t_name);
    const std::vector<NodeProto*> next_nodes = ir.next_nodes(t_name);
    const auto shape = known_ishape(ir, t_name);
    if (action == "change_cross_tp") a.change_cross_tp(t_name, pre_nodes, next_nodes, shape.value_or(IntShape{}), plan->change_cross_tp);
    else if (action == "insert_tp_for_next") a.insert_tp_for_next(t_name, pre_nodes, next_nodes, shape);
    else if (action == "unchanged") a.unchanged(t_name, next_nodes, *shape);
    else if (action.rfind("mount:", 0) == 0) a.mount(t_name, action.substr(6), next_nodes);
    else if (action == "remove_top_tp") a.remove_top_tp(t_name, pre_nodes, next_nodes);
    else if (action == "bypass_top_tp") a.region_reads(t_name, next_nodes, pre_nodes[0]->input(0));
    else if (action == "merge_top_tp") a.merge_top_tp(t_name, pre_nodes[0], next_nodes, *shape);
    else if (action == "insert_tp") {
      std::string new_tp;
      a.tp({t_name}, plan->most_perm, {}, &new_tp);
      a.region_reads(t_name, next_nodes, new_tp);
    } else if (action == "merge_top_rs") a.merge_top_rs(t_name, pre_nodes[0], next_nodes, *shape);
    else if (action == "merge_bottom_rs") a.set_shape(t_name, permuted(*shape, plan->most_perm));
  }
  a.relayout(tp_free_tensors);
  a.remap_params(param_changed_ops);
  for (auto& n : a.g.nodes) a.res.nodes_add.push_back(std::move(n));
  return std::move(a.res);
}

}  // namespace

RuleResult _p_reduce_tp_in_mesh_forward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  return _p_reduce_tp_in_mesh(ir, nodes, quant_tab, "forward");
}

RuleResult _p_reduce_tp_in_mesh_backward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  return _p_reduce_tp_in_mesh(ir, nodes, quant_tab, "backward");
}

// The pass may try it after a sweep's first firing as a plan alone.
[[maybe_unused]] const bool kBackwardPlansAlone = (add_plan_only_proc(&_p_reduce_tp_in_mesh_backward), true);

}  // namespace vexo::rules_reduce
