// The model clean-up every rebuild runs: graph inputs, initializers, value infos and graph
// outputs that no node mentions leave the model (quantisation side tensors excepted), every
// initializer is declared among the graph inputs, dead nodes go on request, and shape
// inference runs over what stays.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/light_model.h"
#include "api/model_net/local_inference.h"
#include "api/model_net/read_record.h"
#include "common/error.h"
#include "common/pytext.h"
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

// The names the record of the graph's edits heard of since the last clean-up, with what the
// clean-up finds of each. Most names a walk meets are none of them: a few of each name's bytes
// sift those out before a look-up.
class HeardNames {
 public:
  explicit HeardNames(const std::vector<std::string>& log) : kept_(log) {
    std::sort(kept_.begin(), kept_.end());
    kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
    states_.reserve(kept_.size());
    for (const std::string& n : kept_) {
      if (n.empty()) continue;
      states_.try_emplace(n, NameState{});
      const uint32_t b = sift(n);
      bits_[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  size_t size() const { return kept_.size(); }
  NameState* find(std::string_view name) {
    if (name.empty()) return nullptr;
    const uint32_t b = sift(name);
    if (!(bits_[b >> 6] >> (b & 63) & 1)) return nullptr;
    return states_.find(name);
  }
  template <class F>
  void for_each(F&& f) {
    states_.for_each(f);
  }

 private:
  // The length and three windows of eight bytes (start, middle, end), mixed into 12 bits.
  static uint32_t sift(std::string_view n) {
    auto window = [&](size_t at) {
      uint64_t w = 0;
      std::memcpy(&w, n.data() + at, std::min<size_t>(8, n.size() - at));
      return w;
    };
    const size_t size = n.size();
    uint64_t h = size * 0x9E3779B97F4A7C15ULL;
    h ^= window(0);
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
    h ^= window(size > 8 ? size - 8 : 0);
    h = (h ^ (h >> 31)) * 0x94D049BB133111EBULL;
    h ^= window(size > 16 ? size / 2 - 4 : 0);
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<uint32_t>(h >> 52);
  }
  std::vector<std::string> kept_;
  ViewTable<NameState> states_;
  uint64_t bits_[64] = {};
};

// What a clean-up decides before it writes anything: the initializers whose first declaration
// goes (its dims differ), those given a fresh one (by place), the Resize inputs emptied, and
// the names that leave each list (inputs, initializers, value infos, outputs), sorted.
struct CleanPlan {
  std::vector<std::string> replaced;
  std::vector<int> fresh;
  std::vector<std::pair<const NodeProto*, int>> emptied;
  std::vector<std::string> gone[4];
  // The heard names with their flags, where the plan was made from them: the removals ask
  // them instead of a table of every name.
  std::unique_ptr<HeardNames> heard;
};

void sort_names(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The first difference between the plan from the heard names and the whole clean-up's, for the audit.
std::string plan_difference(const CleanPlan& heard, const CleanPlan& whole) {
  auto names = [](const std::vector<std::string>& v) { return pytext::repr(v); };
  if (heard.replaced != whole.replaced)
    return "the declarations replaced: " + names(heard.replaced) + " from the heard names, " + names(whole.replaced);
  if (heard.fresh != whole.fresh) return "the initializers given a fresh declaration differ";
  if (heard.emptied != whole.emptied) return "the Resize inputs emptied differ";
  static const char* const kLists[4] = {"graph inputs", "initializers", "value infos", "graph outputs"};
  for (int l = 0; l < 4; ++l)
    if (heard.gone[l] != whole.gone[l])
      return std::string("the ") + kLists[l] + " that go: " + names(heard.gone[l]) + " from the heard names, " +
             names(whole.gone[l]);
  return {};
}

// The clean-up from the names the record heard of since the last one: every entry of a name
// it did not hear of stood the last clean-up and reads as it did then (its entries, the nodes
// that mention it and, the list's order kept, which of them mentions it last), so only the
// heard names are judged, each by the whole clean-up's rules. False where it cannot tell:
// branches or bodies (whose writes the record does not follow), shape sets, or more heard
// names than a whole walk costs.
bool plan_from_heard(const IRGraph& ir, const std::vector<std::string>& log, CleanPlan& plan) {
  const auto& g = ir.model.graph();
  if (log.size() > static_cast<size_t>(g.node_size()) / 4 + 64) return false;
  if ((ir.dynamic_shapes && !ir.dynamic_shapes->empty()) || (ir.dynamic_diff && !ir.dynamic_diff->empty()))
    return false;
  plan.heard = std::make_unique<HeardNames>(log);
  HeardNames& names = *plan.heard;
  for (int i = 0; i < g.input_size(); ++i) {
    const ValueInfoProto& in = g.input(i);
    if (NameState* e = names.find(in.name())) {
      e->input = true;
      e->input_rm = !is_side_tensor(in.name());
      if (e->decl < 0) e->decl = i;
    }
  }
  // The first initializer of each heard name, for the Resize inputs.
  std::vector<std::pair<std::string_view, int>> first_init;
  for (int j = 0; j < g.initializer_size(); ++j) {
    const onnx::TensorProto& t = g.initializer(j);
    NameState* e = names.find(t.name());
    if (!e) continue;
    if (!e->init) first_init.emplace_back(t.name(), j);
    e->init = true;
    e->init_rm = !is_side_tensor(t.name());
    if (e->input && e->decl >= 0 && !dims_match(t, g.input(e->decl))) {
      plan.replaced.push_back(t.name());
      e->decl = -1;
      e->input = false;
    }
    if (!e->input) {
      plan.fresh.push_back(j);
      e->input = true;
      e->input_rm = true;
    }
  }
  for (const auto& vi : g.value_info())
    if (NameState* e = names.find(vi.name())) e->value = e->value_rm = true;
  for (const auto& o : g.output())
    if (NameState* e = names.find(o.name())) e->output = e->output_rm = true;
  for (const NodeProto& n : g.node()) {
    if (n.attribute_size() > 0 &&
        std::any_of(n.attribute().begin(), n.attribute().end(), [](const onnx::AttributeProto& a) {
          return a.has_g() || a.graphs_size() > 0;
        }))
      return false;
    for (const auto& in : n.input())
      if (NameState* e = names.find(in)) e->mentioned = e->as_input = true;
    for (const auto& out : n.output())
      if (NameState* e = names.find(out)) {
        e->mentioned = true;
        e->as_input = false;
      }
    if (n.op_type() == "Resize" && ir.opset >= 13)
      for (int pos : {2, 3}) {
        if (n.input_size() <= pos || !names.find(n.input(pos))) continue;
        auto it = std::find_if(first_init.begin(), first_init.end(),
                               [&](const auto& f) { return f.first == n.input(pos); });
        if (it == first_init.end()) continue;
        const auto& t = g.initializer(it->second);
        if (t.dims_size() == 1 && t.dims(0) == 0) plan.emptied.emplace_back(&n, pos);
      }
  }
  names.for_each([&](std::string_view name, NameState& e) {
    if (e.mentioned) {
      if (e.init) e.init_rm = false;
      if (e.input) e.input_rm = false;
      if (e.output && !e.input) e.output_rm = false;
      if (e.value && !e.input && !e.output && e.as_input) e.value_rm = false;
    }
    if (e.input && e.output && !e.init) e.input_rm = false, e.output_rm = false;
    const std::string n(name);
    if (e.input && e.input_rm) plan.gone[0].push_back(n);
    if (e.init && e.init_rm) plan.gone[1].push_back(n);
    if (e.value && e.value_rm) plan.gone[2].push_back(n);
    if (e.output && e.output_rm) plan.gone[3].push_back(n);
  });
  for (auto& list : plan.gone) sort_names(list);
  sort_names(plan.replaced);
  return true;
}

// Writes what the plan decided, as the whole clean-up writes it.
void apply_plan(IRGraph& ir, const CleanPlan& plan) {
  auto* g = ir.model.mutable_graph();
  Removed graveyard;
  if (!plan.replaced.empty() || !plan.fresh.empty()) {
    NameSet replaced;
    for (const std::string& name : plan.replaced) replaced.try_emplace(name, true);
    std::vector<ValueInfoProto> fresh;
    for (int at : plan.fresh) {
      const onnx::TensorProto& t = g->initializer(at);
      report_touched_name(ir, t.name());
      fresh.push_back(declaration_of(t));
    }
    if (!replaced.empty())
      remove_flagged(*g->mutable_input(), [&](const std::string& n) { return replaced.contains(n); }, graveyard);
    for (auto& vi : fresh) *g->add_input() = std::move(vi);
  }
  for (const auto& [node, pos] : plan.emptied) {
    NodeProto& n = *const_cast<NodeProto*>(node);
    report_touched_node(ir, n);
    n.set_input(pos, "");
    report_touched_node(ir, n);
  }
  auto remove = [&](auto& list, const std::vector<std::string>& names, bool NameState::*in, bool NameState::*rm) {
    if (names.empty()) return NameSet();
    return remove_flagged(
        list,
        [&](const std::string& n) {
          const NameState* e = plan.heard->find(n);
          return e && e->*in && e->*rm;
        },
        graveyard);
  };
  remove(*g->mutable_input(), plan.gone[0], &NameState::input, &NameState::input_rm);
  const NameSet removed_consts =
      remove(*g->mutable_initializer(), plan.gone[1], &NameState::init, &NameState::init_rm);
  remove(*g->mutable_value_info(), plan.gone[2], &NameState::value, &NameState::value_rm);
  remove(*g->mutable_output(), plan.gone[3], &NameState::output, &NameState::output_rm);
  for (const auto& vi : graveyard.infos) report_touched_name(ir, vi->name());
  for (const auto& t : graveyard.tensors) report_touched_name(ir, t->name());
  if (ir.initializer_dat && !removed_consts.empty())
    filter_keys(*ir.initializer_dat, [&](const std::string& k) { return !removed_consts.contains(k); });
}

}  // namespace

int IRGraph::_clean_model(bool clean_shape, bool clean_node) {
  auto* g = model.mutable_graph();
  // Between two of the fusion pass's rebuilds the record of its edits tells what may have
  // changed; with the pass's audit on, the whole clean-up decides and must decide the same.
  TouchGenerations* gens =
      infer_memo && infer_memo->gens_of == &model &&
              touch_reporting_to(*this, dynamic_cast<const TouchSink*>(infer_memo->gens))
          ? infer_memo->gens
          : nullptr;
  std::optional<CleanPlan> heard_plan;
  if (gens && !clean_shape && !clean_node && sorts_moved_ == sorts_moved_at_mark_)
    if (const std::vector<std::string>* log = gens->names_since_mark())
      if (CleanPlan plan; plan_from_heard(*this, *log, plan)) heard_plan = std::move(plan);
  // What the record hears from here on is judged by the next clean-up. One that cleaned the
  // shapes kept what a plain one may not (the If outputs' entries): the next one is whole.
  auto mark = [&] {
    if (!gens) return;
    gens->mark_names();
    sorts_moved_at_mark_ = clean_shape ? ~uint64_t{0} : sorts_moved_;
  };
  if (heard_plan && !fuse_audit_enabled()) {
    apply_plan(*this, *heard_plan);
    mark();
    return infer_after_clean();
  }
  // Filled for the audit only.
  CleanPlan whole_plan;
  const bool audit_plan = heard_plan.has_value();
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
    int at = -1;
    for (const auto& t : g->initializer()) {
      ++at;
      const std::string& name = t.name();
      NameState& e = names[name];
      e.init = true;
      e.init_rm = !is_side_tensor(name);
      if (e.input && e.decl >= 0 && !dims_match(t, g->input(e.decl))) {
        replaced.try_emplace(name, true);
        if (audit_plan) whole_plan.replaced.push_back(name);
        e.decl = -1;
        e.input = false;
      }
      if (!e.input) {
        report_touched_name(*this, name);
        if (audit_plan) whole_plan.fresh.push_back(at);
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
            if (audit_plan) whole_plan.emptied.emplace_back(&n, pos);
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
  if (audit_plan) {
    NameSet* removed[4] = {&removed_inputs, &removed_consts, &removed_values, &removed_outputs};
    for (int l = 0; l < 4; ++l) {
      removed[l]->for_each([&](std::string_view name, bool&) { whole_plan.gone[l].emplace_back(name); });
      sort_names(whole_plan.gone[l]);
    }
    sort_names(whole_plan.replaced);
    if (const std::string d = plan_difference(*heard_plan, whole_plan); !d.empty())
      throw Error("Audit of the fusion pass: the clean-up from the names the record heard of decides otherwise than "
                  "the whole one: " + d);
  }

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
  mark();
  return infer_after_clean();
}

// The shape inference over what the clean-up left, and the repairs after it.
int IRGraph::infer_after_clean() {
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
