// The model clean-up every rebuild runs: graph inputs, initializers, value infos and graph
// outputs that no node mentions leave the model (quantisation side tensors excepted), every
// initializer is declared among the graph inputs, dead nodes go on request, and shape
// inference runs over what stays.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/light_model.h"
#include "api/model_net/read_record.h"
#include "common/view_table.h"

namespace vexo {

using onnx::NodeProto;
using onnx::ValueInfoProto;

namespace {

// Sets of names. The keys view names held by the model's own lists and nodes (or by the
// elements removed from them, kept until the tables are done), so a rebuild copies no name
// to index it.
using NameSet = ViewTable<bool>;

// What the clean-up knows of one name, in one table so that each name is hashed once per
// question: the lists it stands in, whether it leaves each of them, and whether the nodes
// mention it (and as what, last).
struct NameState {
  bool input = false, input_rm = false;
  bool init = false, init_rm = false;
  bool value = false, value_rm = false;
  bool output = false, output_rm = false;
  bool mentioned = false, as_input = false;
  // The place of the first graph input of this name, which declares its initializer; -1 for
  // none or once a fresh declaration replaces it. Fits the padding the flags leave.
  int32_t decl = -1;
};
using NameStates = ViewTable<NameState>;

// The elements remove_flagged takes out of the lists, alive while names in them are keys.
struct Removed {
  std::vector<std::unique_ptr<ValueInfoProto>> infos;
  std::vector<std::unique_ptr<onnx::TensorProto>> tensors;
  auto& held(ValueInfoProto*) { return infos; }
  auto& held(onnx::TensorProto*) { return tensors; }
};

// Quantisation parameters are kept for the quantiser even when no node reads them.
bool is_side_tensor(std::string_view name) {
  for (std::string_view suffix : {"_quant_min", "_quant_max", "_quant_zero_point", "_quant_scale"})
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  return false;
}

// Calls `visit` with every node of the graphs held in the attributes of `n` (If branches,
// Loop and Scan bodies), at any depth. A sub-graph may read any name of the graphs that
// enclose it, so what such nodes mention counts like what the node itself mentions.
template <class Visit>
void for_each_nested(const NodeProto& n, Visit&& visit) {
  for (const auto& a : n.attribute()) {
    auto walk = [&](const onnx::GraphProto& g) {
      for (const auto& sub : g.node()) {
        visit(sub);
        for_each_nested(sub, visit);
      }
    };
    if (a.has_g()) walk(a.g());
    for (const auto& g : a.graphs()) walk(g);
  }
}

// Read in place: asked for every initializer at every rebuild, a copy of the declared shape
// cost more than the comparison. A symbolic dimension matches no dim.
bool dims_match(const onnx::TensorProto& t, const ValueInfoProto& in) {
  const auto& declared = in.type().tensor_type().shape().dim();
  if (declared.size() != t.dims_size()) return false;
  for (int i = 0; i < t.dims_size(); ++i) {
    const auto& d = declared.Get(i);
    if (!d.has_dim_value() || d.dim_value() != t.dims(i)) return false;
  }
  return true;
}

ValueInfoProto declaration_of(const onnx::TensorProto& t) {
  ValueInfoProto vi;
  vi.set_name(t.name());
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(t.data_type());
  auto* s = tt->mutable_shape();
  for (int64_t d : t.dims()) s->add_dim()->set_dim_value(d);
  return vi;
}

// Deletes the elements whose name `gone` accepts, keeping the order of the others; returns
// the names deleted, which view the elements `graveyard` now holds.
template <class List, class Gone>
NameSet remove_flagged(List& list, Gone&& gone, Removed& graveyard) {
  NameSet removed;
  int out = 0;
  for (int i = 0; i < list.size(); ++i) {
    if (gone(list.Get(i).name())) continue;
    if (out != i) list.SwapElements(out, i);
    ++out;
  }
  auto& held = graveyard.held(static_cast<typename List::value_type*>(nullptr));
  while (list.size() > out) {
    held.emplace_back(list.ReleaseLast());
    removed.try_emplace(held.back()->name(), true);
  }
  return removed;
}

// Keeps the entries of an ordered table whose key `keep` accepts, in their order. Mostly all
// stay: the table is copied only when one goes.
template <class Map, class Keep>
void filter_keys(Map& map, Keep&& keep) {
  if (std::all_of(map.begin(), map.end(), [&](const auto& kv) { return keep(kv.first); })) return;
  Map kept;
  kept.reserve(map.size());
  for (const auto& [k, v] : map)
    if (keep(k)) kept.insert({k, v});
  if (kept.size() != map.size()) map = std::move(kept);
}

}  // namespace

int IRGraph::_clean_model(bool clean_shape, bool clean_node) {
  auto* g = model.mutable_graph();
  Removed graveyard;
  // Sized for the lists' names and one output per node, which nearly every graph keeps
  // within: a table as large as twice the reads would be mostly empty, and slower to walk.
  NameStates names(static_cast<size_t>(g->input_size() + g->initializer_size() + g->value_info_size() +
                                       g->output_size() + g->node_size()));

  for (int i = 0; i < g->input_size(); ++i) {
    const ValueInfoProto& in = g->input(i);
    NameState& e = names[in.name()];
    e.input = true;
    e.input_rm = !is_side_tensor(in.name());
    if (e.decl < 0) e.decl = i;
  }

  // Every initializer is declared among the graph inputs; a declaration whose shape differs
  // from the initializer's dims is replaced by a fresh one at the end of the list.
  {
    NameSet replaced;
    std::vector<ValueInfoProto> fresh;
    for (const auto& t : g->initializer()) {
      const std::string& name = t.name();
      NameState& e = names[name];
      e.init = true;
      e.init_rm = !is_side_tensor(name);
      if (e.input && e.decl >= 0 && !dims_match(t, g->input(e.decl))) {
        replaced.try_emplace(name, true);
        e.decl = -1;
        e.input = false;
      }
      if (!e.input) {
        report_touched_name(*this, name);
        fresh.push_back(declaration_of(t));
        e.input = true;
        e.input_rm = true;
      }
    }
    if (!replaced.empty())
      remove_flagged(*g->mutable_input(), [&](const std::string& n) { return replaced.contains(n); }, graveyard);
    for (auto& vi : fresh) *g->add_input() = std::move(vi);
  }

  for (const auto& vi : g->value_info()) {
    NameState& e = names[vi.name()];
    e.value = true;
    e.value_rm = true;
  }
  for (const auto& o : g->output()) {
    NameState& e = names[o.name()];
    e.output = true;
    e.output_rm = true;
  }
  auto state = [&](std::string_view name) -> const NameState* { return names.find(name); };

  // Dead nodes: walked from the end, so that all consumers of a tensor are judged before its
  // producer. The names a node's sub-graphs read count as its inputs: a node whose result
  // only an If branch or a Loop body reads is live when the If or Loop is. A graph input
  // keeps no producer alive: after a cut to inner tensors, its consumers read the input.
  if (clean_node) {
    auto* list = g->mutable_node();
    ViewTable<bool> valid_opers(static_cast<size_t>(2 * list->size()));
    std::vector<bool> dead(static_cast<size_t>(list->size()), false);
    bool any_dead = false;
    for (int i = list->size() - 1; i >= 0; --i) {
      const NodeProto& n = list->Get(i);
      bool live = false;
      for (const auto& out : n.output()) {
        bool* valid = valid_opers.try_emplace(out, false).first;
        if (const NameState* e = state(out); e && e->output) *valid = true;
        if (*valid) live = true;
      }
      auto mark = [&](const std::string& in) {
        if (in.empty()) return;
        if (const NameState* e = state(in); e && (e->init || e->input)) return;
        auto [valid, added] = valid_opers.try_emplace(in, live);
        if (!added && live) *valid = true;
      };
      for (const auto& in : n.input()) mark(in);
      for_each_nested(n, [&](const NodeProto& sub) {
        for (const auto& in : sub.input()) mark(in);
      });
      if (!live) {
        dead[static_cast<size_t>(i)] = true;
        any_dead = true;
      }
    }
    if (any_dead) {
      // The removed nodes stay readable until the next rebuild, as for remove_node.
      const int n_nodes = list->size();
      std::vector<NodeProto*> ptrs(static_cast<size_t>(n_nodes));
      list->ExtractSubrange(0, n_nodes, ptrs.data());
      for (int i = 0; i < n_nodes; ++i) {
        if (dead[static_cast<size_t>(i)]) {
          report_touched_node(*this, *ptrs[static_cast<size_t>(i)]);
          removed_nodes.emplace_back(ptrs[static_cast<size_t>(i)]);
        } else
          list->AddAllocated(ptrs[static_cast<size_t>(i)]);
      }
    }
  }

  // Reference scan over the main graph and every sub-graph, which notes for each name
  // whether its last mention was as a node input or as a node output.
  auto mention = [&](const NodeProto& n) {
    for (const auto& in : n.input())
      if (!in.empty()) {
        NameState& e = names[in];
        e.mentioned = true;
        e.as_input = true;
      }
    for (const auto& out : n.output()) {
      NameState& e = names[out];
      e.mentioned = true;
      e.as_input = false;
    }
  };
  {
    // Indexed at the first Resize that needs it.
    ViewTable<int> const_pos;
    bool const_pos_made = false;
    for (auto& n : *g->mutable_node()) {
      mention(n);
      for_each_nested(n, mention);
      // From opset 13 an omitted scales or sizes input is the empty name; exporters still
      // write an empty initializer there.
      if (n.op_type() == "Resize" && opset >= 13) {
        for (int pos : {2, 3}) {
          if (n.input_size() <= pos) continue;
          if (!const_pos_made) {
            const_pos.reserve(static_cast<size_t>(g->initializer_size()));
            for (int i = 0; i < g->initializer_size(); ++i) const_pos.try_emplace(g->initializer(i).name(), i);
            const_pos_made = true;
          }
          const int* c = const_pos.find(n.input(pos));
          if (!c) continue;
          const auto& t = g->initializer(*c);
          if (t.dims_size() == 1 && t.dims(0) == 0) {
            // The name stays mentioned: its key moves to the initializer's copy of it before
            // the node's own is emptied.
            names.rekey(n.input(pos), t.name());
            report_touched_node(*this, n);
            n.set_input(pos, "");
            report_touched_node(*this, n);
          }
        }
      }
    }
  }

  // A mentioned name stays in the lists; a value info stays only for a name last read by a
  // node that is no graph input or output, unless the shapes are cleaned. Each entry changes
  // only its own flags, so the table's order does not matter.
  // Whether some element of each list may leave it: a list none leaves is not walked again.
  bool any_input = false, any_init = false, any_value = false, any_output = false;
  names.for_each([&](std::string_view, NameState& e) {
    if (e.mentioned) {
      if (e.init) e.init_rm = false;
      if (e.input) e.input_rm = false;
      if (e.output && !e.input) e.output_rm = false;
      if (e.value && !e.input && !e.output && !clean_shape && e.as_input) e.value_rm = false;
    }
    // A graph input that is also a graph output is passed through: the output reads it, so
    // both stay, as every graph output does (a constant output goes as before).
    if (e.input && e.output && !e.init) e.input_rm = false, e.output_rm = false;
    any_input |= e.input && e.input_rm;
    any_init |= e.init && e.init_rm;
    any_value |= e.value && e.value_rm;
    any_output |= e.output && e.output_rm;
  });

  // Inference in opset 13 and above cannot always type an If output from its branches.
  if (clean_shape && opset > 12) {
    for (const auto& n : g->node()) {
      if (n.op_type() != "If" || n.output_size() == 0) continue;
      if (NameState* e = names.find(n.output(0)); e && e->value) e->value_rm = false;
    }
  }

  // Every element of a list has its name's entry, marked as standing in that list.
  auto gone = [&](bool NameState::*rm) {
    return [&names, rm](const std::string& name) { return names.find(name)->*rm; };
  };
  auto removed_inputs = any_input ? remove_flagged(*g->mutable_input(), gone(&NameState::input_rm), graveyard) : NameSet();
  auto removed_consts =
      any_init ? remove_flagged(*g->mutable_initializer(), gone(&NameState::init_rm), graveyard) : NameSet();
  auto removed_values =
      any_value ? remove_flagged(*g->mutable_value_info(), gone(&NameState::value_rm), graveyard) : NameSet();
  auto removed_outputs =
      any_output ? remove_flagged(*g->mutable_output(), gone(&NameState::output_rm), graveyard) : NameSet();

  // What left the lists (the replaced declarations with it) is told by name, while the
  // graveyard holds the names.
  for (const auto& vi : graveyard.infos) report_touched_name(*this, vi->name());
  for (const auto& t : graveyard.tensors) report_touched_name(*this, t->name());

  if (dynamic_shapes && !dynamic_shapes->empty()) {
    filter_keys(*dynamic_shapes, [&](const std::string& k) {
      if (!removed_inputs.contains(k) && !removed_values.contains(k) && !removed_outputs.contains(k)) return true;
      // A value info that repeats a graph input or output goes, the input or output stays:
      // so do its shapes per set.
      const NameState* e = state(k);
      return e && ((e->input && !e->input_rm) || (e->output && !e->output_rm));
    });
  }
  if (initializer_dat) {
    filter_keys(*initializer_dat, [&](const std::string& k) {
      if (removed_consts.contains(k)) return false;
      // With clean_shape only the values of the graph's initializers stay.
      const NameState* e = state(k);
      const bool keep = !clean_shape || (e && e->init);
      if (!keep) report_touched_name(*this, k);
      return keep;
    });
  }
  if (dynamic_diff && !dynamic_diff->empty())
    filter_keys(*dynamic_diff, [&](const std::string& k) { return !removed_consts.contains(k); });

  const std::vector<NodeProto*> before = norm::all_nodes(model);
  // A model the inference refuses or fails on stays the graph's (in place, so the success
  // path copies nothing), its nodes where they were.
  auto infer = [&] {
    try {
      infer_shapes_in_place(model);
    } catch (...) {
      norm::repoint_nodes(*this, before);
      throw;
    }
  };
  infer();

  // A Reshape output that inference leaves untyped gets at least its data input's element
  // type, one Reshape at a time, since each repair may let inference type the next ones.
  std::unordered_set<std::string> repaired;
  // The repairs and the inference change no node list: the Reshapes are found once, by
  // position, as the model object is replaced between rounds.
  std::vector<int> reshapes;
  {
    const auto& nl = model.graph().node();
    for (int i = 0; i < nl.size(); ++i) {
      const NodeProto& n = nl.Get(i);
      if (n.op_type() == "Reshape" && n.input_size() > 0 && n.output_size() > 0) reshapes.push_back(i);
    }
  }
  ViewTable<const ValueInfoProto*> infs(2 * reshapes.size());
  while (!reshapes.empty()) {
    const auto& gr = model.graph();
    // Only the Reshapes' own names are looked up, so only they are indexed, by views of the
    // node's names (the model changes only after the last look-up of the round). The last
    // entry of a name in the lists below is the one read; a name without any holds null.
    infs.clear();
    for (int i : reshapes) {
      const NodeProto& n = gr.node(i);
      infs.try_emplace(n.input(0), nullptr);
      infs.try_emplace(n.output(0), nullptr);
    }
    for (const auto* list : {&gr.value_info(), &gr.input(), &gr.output()})
      for (const auto& vi : *list)
        if (auto* at = infs.find(vi.name())) *at = &vi;
    auto typed = [&](const std::string& name) -> const ValueInfoProto* {
      const ValueInfoProto* const* at = infs.find(name);
      return at ? *at : nullptr;
    };
    const NodeProto* target = nullptr;
    for (int i : reshapes) {
      const NodeProto& n = gr.node(i);
      if (typed(n.output(0)) || !typed(n.input(0)) || repaired.count(n.output(0))) continue;
      target = &n;
      break;
    }
    if (!target) break;
    const std::string o_name = target->output(0);
    const int i_dtype = typed(target->input(0))->type().tensor_type().elem_type();
    repaired.insert(o_name);
    ValueInfoProto vi;
    vi.set_name(o_name);
    vi.mutable_type()->mutable_tensor_type()->set_elem_type(i_dtype);
    report_touched_name(*this, o_name);
    *model.mutable_graph()->add_value_info() = std::move(vi);
    infer();
  }

  // A tensor the outputs name twice (a crop asked for it so) is typed by the inference in
  // one of its entries only: the others take that entry's type.
  {
    auto* outs = model.mutable_graph()->mutable_output();
    auto untyped = [](const ValueInfoProto& o) {
      return !o.type().has_tensor_type() || o.type().tensor_type().elem_type() == onnx::TensorProto::UNDEFINED;
    };
    std::unordered_map<std::string_view, const ValueInfoProto*> typed;
    bool any_untyped = false;
    for (const ValueInfoProto& o : *outs) {
      if (untyped(o))
        any_untyped = true;
      else
        typed.try_emplace(o.name(), &o);
    }
    if (any_untyped)
      for (ValueInfoProto& o : *outs)
        if (auto it = typed.find(o.name()); it != typed.end() && untyped(o)) {
          report_touched_name(*this, o.name());
          *o.mutable_type() = it->second->type();
        }
  }

  // The model object was replaced; until the caller rebuilds, the graph's node references
  // must still point into the model it holds.
  norm::repoint_nodes(*this, before);
  return 0;
}

}  // namespace vexo
