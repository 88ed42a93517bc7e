// The rule-driven fusion pass: sweeps of three rule sets over the node list, at most one
// rule firing per visited node, until no set changes the graph any more.
#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_fingerprint.h"
#include "api/model_net/graph_names.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/light_model.h"
#include "api/model_net/local_inference.h"
#include "api/model_net/opset_domain.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/name_limit.h"
#include "api/pass_driver/pass_helpers.h"
#include "api/pass_driver/quant_broadcast.h"
#include "api/pass_driver/sweep_memo.h"
#include "api/pass_driver/tp_perm.h"
#include "common/error.h"
#include "common/fuse_log.h"
#include "common/log.h"
#include "common/log_gate.h"
#include "common/pytext.h"
#include "common/services.h"
#include "outside/fuse_rules/fuse_rules.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo {

namespace {

using onnx::NodeProto;
using onnx::ValueInfoProto;

// Data no rule is tried on: an input of no element, whose reshape targets, weights and
// windows the rules compute from sizes that then mean nothing, and bfloat16, which the
// core's tensors do not hold and most operators a rule writes do not take.
// The graph's bfloat16 tensors: what is declared so, what a Cast or a Constant makes so, and
// what a node makes of them other than their shape. The graph's dtypes read them as float.
std::unordered_set<std::string> bfloat16_tensors(const IRGraph& ir) {
  constexpr int kBf16 = onnx::TensorProto::BFLOAT16;
  std::unordered_set<std::string> out;
  const onnx::GraphProto& g = *ir.graph;
  for (const auto& t : g.initializer())
    if (t.data_type() == kBf16) out.insert(t.name());
  for (const auto* vis : {&g.input(), &g.value_info(), &g.output()})
    for (const auto& v : *vis)
      if (v.type().tensor_type().elem_type() == kBf16) out.insert(v.name());
  for (const NodeProto& n : g.node()) {
    bool made = false;
    if (n.op_type() == "Cast" || n.op_type() == "Constant") {
      for (const auto& a : n.attribute())
        if ((a.name() == "to" && a.i() == kBf16) || (a.name() == "value" && a.t().data_type() == kBf16)) made = true;
    } else if (n.op_type() != "Shape" && n.op_type() != "Size") {
      made = std::any_of(n.input().begin(), n.input().end(), [&](const std::string& i) { return out.count(i) > 0; });
    }
    if (made)
      for (const std::string& o : n.output()) out.insert(o);
  }
  return out;
}

bool unhandled_data(const IRGraph& ir, const std::unordered_set<std::string>& bf16, const std::string& name,
                    bool read) {
  if (name.empty()) return false;
  if (bf16.count(name)) return true;
  // Only what the nodes read: a rule may well make data of no element (a Tile by 0, a Slice
  // past the end). An empty parameter (a shape, repeats, axes) is a value, not such data.
  if (!read || ir.consts.count(name)) return false;
  auto empty = [](const Shape& s) {
    return std::any_of(s.begin(), s.end(), [](const ShapeDim& d) {
      const int64_t* v = std::get_if<int64_t>(&d);
      return v && *v == 0;
    });
  };
  // Outside a shape set's run, the shape of a tensor that is no constant is its operand's:
  // read where it lies, not copied at each of the million tries of a large graph.
  if (!ir.dynamic_idx) {
    auto it = ir.operands.find(name);
    return it != ir.operands.end() && empty(it->second.shape);
  }
  const std::optional<Shape> s = ir.get_shape(name);
  return s && empty(*s);
}

bool touches_unhandled_data(const IRGraph& ir, const std::unordered_set<std::string>& bf16,
                            const std::vector<NodeProto*>& nodes) {
  for (const NodeProto* n : nodes) {
    for (const std::string& i : n->input())
      if (unhandled_data(ir, bf16, i, true)) return true;
    for (const std::string& o : n->output())
      if (unhandled_data(ir, bf16, o, false)) return true;
  }
  return false;
}

// Rule key -> joined matched-node names -> firings.
using Limits = ordered_map<std::string, ordered_map<std::string, int64_t>>;

// The loop guard lets a limited rule fire this often on nodes of the same names.
constexpr int64_t kLoopGuardFirings = 11;

// What the pass keeps of a graph it had, to go back to it: the model, the arrays held beside
// it, the quantisation table and the graph's records that rules write.
struct GraphState {
  onnx::ModelProto model;
  std::optional<InitializerDat> initializer_dat;
  QuantTab quant_tab;
  std::optional<DynamicDiff> dynamic_diff;
  ordered_map<std::string, ordered_map<std::string, std::string>> op_convert_history;
  std::vector<std::string> op_convert_stop;
};

// The node names of the graphs a run had, one list per graph: as many lists of the whole
// graph's names as the run has sweeps that fire, each an edit or two away from the one
// before, which kept as copies grow with the square of the graph (gigabytes on a long
// encoder). A name is kept once, by number, and a list as runs of numbers cut where the
// content says (after a name whose number hashes to a multiple of kCut, or at kMaxRun): an
// edit changes only the runs around it, and every other run is one that lists before it hold.
class NameLists {
 public:
  struct List {
    std::vector<uint32_t> runs;
    size_t size = 0;
  };

  // The numbers of the names of `nodes`, in turn; a name not seen before is given one.
  std::vector<uint32_t> numbers(const google::protobuf::RepeatedPtrField<NodeProto>& nodes) {
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(nodes.size()));
    for (const NodeProto& n : nodes) out.push_back(number(n.name()));
    return out;
  }
  // The same, from the numbers `last` of the nodes `last_nodes` (the list as a call before
  // had it): a node met there that still has that name keeps its number, without a look-up
  // (a hash of the name) for each node of a long list at every sweep.
  std::vector<uint32_t> numbers(const google::protobuf::RepeatedPtrField<NodeProto>& nodes,
                                const std::vector<const NodeProto*>& last_nodes, const std::vector<uint32_t>& last) {
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(nodes.size()));
    size_t j = 0;
    for (const NodeProto& n : nodes) {
      // A few places on at most: the nodes a sweep removed in front of this one.
      size_t k = j;
      while (k < last_nodes.size() && k < j + kLookAhead && last_nodes[k] != &n) ++k;
      if (k < last_nodes.size() && last_nodes[k] == &n) {
        j = k + 1;
        if (*names_[last[k]] == n.name()) {
          out.push_back(last[k]);
          continue;
        }
      }
      out.push_back(number(n.name()));
    }
    return out;
  }

  List keep(const std::vector<uint32_t>& ids) {
    List l;
    l.size = ids.size();
    size_t start = 0;
    for (size_t i = 0; i < ids.size(); ++i)
      if (mix(ids[i]) % kCut == 0 || i + 1 - start == kMaxRun || i + 1 == ids.size()) {
        l.runs.push_back(run_of(ids.data() + start, i + 1 - start));
        start = i + 1;
      }
    return l;
  }

  bool same(const List& l, const std::vector<uint32_t>& ids) const {
    if (l.size != ids.size()) return false;
    size_t at = 0;
    for (uint32_t r : l.runs) {
      const std::vector<uint32_t>& run = runs_[r];
      if (!std::equal(run.begin(), run.end(), ids.begin() + static_cast<std::ptrdiff_t>(at))) return false;
      at += run.size();
    }
    return true;
  }

  std::vector<std::string> names(const List& l) const {
    std::vector<std::string> out;
    out.reserve(l.size);
    for (uint32_t r : l.runs)
      for (uint32_t id : runs_[r]) out.push_back(*names_[id]);
    return out;
  }

 private:
  static constexpr uint64_t kCut = 32;
  static constexpr size_t kMaxRun = 1024;
  static constexpr size_t kLookAhead = 16;
  uint32_t number(const std::string& name) {
    const auto [it, added] = ids_.try_emplace(name, static_cast<uint32_t>(names_.size()));
    if (added) names_.push_back(&it->first);
    return it->second;
  }
  static uint64_t mix(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }
  uint32_t run_of(const uint32_t* p, size_t n) {
    uint64_t h = n;
    for (size_t i = 0; i < n; ++i) h = mix(h ^ p[i]);
    auto [lo, hi] = run_at_.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      const std::vector<uint32_t>& run = runs_[it->second];
      if (run.size() == n && std::equal(run.begin(), run.end(), p)) return it->second;
    }
    const auto r = static_cast<uint32_t>(runs_.size());
    runs_.emplace_back(p, p + n);
    run_at_.emplace(h, r);
    return r;
  }

  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<const std::string*> names_;  // the keys of ids_, by number
  std::deque<std::vector<uint32_t>> runs_;
  std::unordered_multimap<uint64_t, uint32_t> run_at_;
};

// A graph the run had at the end of a sweep that fired (or at its start).
struct SeenGraph {
  NameLists::List node_names;           // as it had them first
  size_t last_at = 0;                   // the run's firings before its last visit
  std::vector<std::string> last_round;  // the keys that fired between its last two visits
  int64_t returns = 0;
  std::optional<GraphState> state;      // the graph as the run came back to it first
};

// Tried only before the first firing of a sweep: they look at wide regions of the graph,
// which an earlier rewrite in the same sweep may have left half-indexed.
const char* const kCleanSweepOnly[] = {"reduce_tp_in_mesh_backward", "merge_parallel_op_before_concat"};
// Of those, tried after a first firing too, as a plan made without an edit that is carried
// out only where nothing it read was written since the sweep began: a layer's region is
// rewritten in the sweep that reaches it, not one sweep a layer.
const char* const kPlanAfterFiring = "reduce_tp_in_mesh_backward";
// Not held back by the graph's conversion stop list.
const char* const kStopListExempt = "broadcost_before_parallel_math_op";

bool has(const std::vector<std::string>& items, const std::string& s) {
  return std::find(items.begin(), items.end(), s) != items.end();
}

// Node lists come as graph pointers or as owned rule results; both read through `*`.
template <class P>
std::vector<std::string> names_of(const std::vector<P>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n->name());
  return out;
}

// A new node never takes the name of a node that stays, nor one another new node of the
// firing has: rules name new nodes after the ones they match, a name that another instance
// of the pattern or the user may have given already. The name of a node the firing removes
// is free for its replacement.
void free_node_names(IRGraph& ir, const RuleResult& res) {
  std::unordered_set<std::string> going;
  for (const NodeProto* n : res.nodes_rm) going.insert(n->name());
  std::vector<std::string> used(going.begin(), going.end());
  std::unordered_set<std::string> placed;
  for (const auto& n : res.nodes_add) {
    const bool clash = placed.count(n->name()) || (ir.nodes.count(n->name()) && !going.count(n->name()));
    if (clash) {
      for (const auto& m : res.nodes_add) used.push_back(m->name());
      n->set_name(free_name(ir, n->name(), NameSuffix::kPlus, &used));
    }
    placed.insert(n->name());
  }
}

std::vector<NodeProto*> ptrs_of(const std::vector<std::unique_ptr<NodeProto>>& nodes) {
  std::vector<NodeProto*> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.get());
  return out;
}

std::vector<const NodeProto*> ptrs_of_const(const std::vector<std::unique_ptr<NodeProto>>& nodes) {
  std::vector<const NodeProto*> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.get());
  return out;
}

// The order to place a firing's new nodes in: the list's order, except that a node goes
// after each new node that makes one of its inputs and is held, that is, reads a node that
// stays in the graph or a held new node (with `all_producers`, after each new producer). A
// cycle keeps the order it has. Placement puts a node just behind the last placed node that
// makes one of its inputs or, with none, in front of the first placed reader of its outputs:
// a reader placed before its held producer could land at the top of the graph. A producer
// that nothing holds is left where the rule put it: it must follow its new readers (placed
// first, it would stand in front of whichever other reader comes first).
std::vector<NodeProto*> placement_order(const IRGraph& ir, const RuleResult& res, bool all_producers) {
  const std::vector<NodeProto*> nodes = ptrs_of(res.nodes_add);
  const size_t n = nodes.size();
  std::unordered_map<std::string, size_t> made_by;
  for (size_t i = 0; i < n; ++i)
    for (const auto& out : nodes[i]->output())
      if (!out.empty()) made_by.try_emplace(out, i);
  std::unordered_set<std::string> going;
  for (const NodeProto* r : res.nodes_rm) going.insert(r->name());
  auto held_by_graph = [&](const std::string& in) {
    if (in.empty() || made_by.count(in)) return false;
    auto it = ir.operands.find(in);
    if (it == ir.operands.end() || !it->second.input) return false;
    const std::string& p = it->second.input->name();
    return !going.count(p) && ir.nodes.count(p);
  };
  // Each new node's inputs made by another new node, as (reader, producer) in input order; a
  // producer's readers through them. Held spreads from the graph's producers down those
  // links, and a node is ready once every held producer of its inputs is placed.
  std::vector<std::vector<size_t>> readers(n);
  std::vector<std::vector<size_t>> producers(n);
  for (size_t i = 0; i < n; ++i)
    for (const auto& in : nodes[i]->input())
      if (auto m = made_by.find(in); m != made_by.end() && m->second != i) {
        producers[i].push_back(m->second);
        readers[m->second].push_back(i);
      }
  std::vector<bool> held(n, all_producers);
  if (!all_producers) {
    std::vector<size_t> todo;
    for (size_t i = 0; i < n; ++i)
      if (std::any_of(nodes[i]->input().begin(), nodes[i]->input().end(), held_by_graph)) {
        held[i] = true;
        todo.push_back(i);
      }
    while (!todo.empty()) {
      const size_t m = todo.back();
      todo.pop_back();
      for (size_t r : readers[m])
        if (!held[r]) {
          held[r] = true;
          todo.push_back(r);
        }
    }
  }
  std::vector<bool> placed(n, false);
  std::vector<size_t> waiting(n, 0);  // inputs whose held producer is not placed yet
  for (size_t i = 0; i < n; ++i)
    for (size_t m : producers[i])
      if (held[m]) ++waiting[i];
  std::set<size_t> ready;
  for (size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) ready.insert(i);
  std::vector<NodeProto*> out;
  out.reserve(n);
  size_t first_unplaced = 0;
  while (out.size() < n) {
    // The first ready node in the list's order; in a cycle, the first not placed.
    size_t pick;
    if (!ready.empty()) {
      pick = *ready.begin();
    } else {
      while (placed[first_unplaced]) ++first_unplaced;
      pick = first_unplaced;
    }
    ready.erase(pick);
    placed[pick] = true;
    out.push_back(nodes[pick]);
    if (held[pick])
      for (size_t r : readers[pick])
        if (--waiting[r] == 0 && !placed[r]) ready.insert(r);
  }
  return out;
}

template <class P>
bool same_nodes(const std::vector<P>& a, const std::vector<P>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!node_equal(*a[i], *b[i])) return false;
  return true;
}

// When it goes, drops the graph's change records of the nodes it was told about: nodes
// that die with the rule application (copies, rule results) must not stay reachable
// through the record, which outlives it.
class ForgetRecords {
 public:
  explicit ForgetRecords(IRGraph& ir) : ir_(ir) {}
  ForgetRecords(const ForgetRecords&) = delete;
  ForgetRecords& operator=(const ForgetRecords&) = delete;
  ~ForgetRecords() {
    if (!ir_.nodes_chg || nodes_.empty()) return;
    ordered_map<std::string, NodeChange> kept;
    for (auto& [name, chg] : *ir_.nodes_chg)
      if (std::find(nodes_.begin(), nodes_.end(), chg.node) == nodes_.end()) kept.insert({name, chg});
    *ir_.nodes_chg = std::move(kept);
  }

  void add(const NodeProto* n) { nodes_.push_back(n); }
  void add(const std::vector<std::unique_ptr<NodeProto>>& nodes) {
    for (const auto& n : nodes) nodes_.push_back(n.get());
  }

 private:
  IRGraph& ir_;
  std::vector<const NodeProto*> nodes_;
};

}  // namespace

namespace {
std::vector<RuleProc>& plan_only_procs() {
  static std::vector<RuleProc> procs;
  return procs;
}
}  // namespace

void add_plan_only_proc(RuleProc proc) { plan_only_procs().push_back(proc); }

bool answers_plan_only(RuleProc proc) {
  const std::vector<RuleProc>& procs = plan_only_procs();
  return proc && std::find(procs.begin(), procs.end(), proc) != procs.end();
}

AnchorIndex index_by_anchor(const RuleSet& rules) {
  AnchorIndex index;
  for (const auto& item : rules) {
    // An entry without a chain never matches.
    if (item.second.ops.empty()) continue;
    index[item.second.ops.front()].push_back(&item);
  }
  return index;
}

namespace {

class FusePass {
 public:
  FusePass(GraphOptimizer& opt, const RuleSets& sets, const FuseOpsArgs& args)
      : opt_(opt),
        ir_(*opt.ir),
        args_(args),
        sets_{sets.fuse_rules, sets.convert_rules, sets.hardware_rules},
        anchors_{sets.anchors[0], sets.anchors[1], sets.anchors[2]} {}

  void run();

 private:
  struct Firing {
    std::vector<std::string> names_rm;
    std::vector<std::string> names_add;
    int64_t next_nod_idx = -1;
  };
  // A rule of a set with what its key decides, worked out once per run rather than by string
  // compares at each of its tries.
  struct Candidate {
    const RuleSet::value_type* item;
    bool clean_sweep_only;
    bool plan_after_firing;
    bool stop_list_exempt;
    bool limited;
  };
  using Candidates = std::unordered_map<std::string_view, std::vector<Candidate>>;

  void set_up();
  void sweep(const Candidates& candidates);
  Candidates list_candidates(const AnchorIndex& rules) const;
  void rebuild_after_sweep(size_t firings_before);
  bool can_check_held() const;
  std::optional<Firing> try_rule(const Candidate& c, NodeProto* node, int64_t cur_idx);
  // A clean-sweep-only rule's try after the sweep's first firing: whether its plan, made
  // without an edit, would rewrite and rests only on what the sweep has not written.
  bool plan_stands(const std::string& k, const RuleEntry& r, const std::vector<NodeProto*>& matched);
  // The audit's whole form of the same answer: the graph at the sweep's start, by value.
  struct SweepStart {
    std::unordered_map<const NodeProto*, std::string> nodes;
    std::unordered_map<std::string, std::pair<const NodeProto*, std::vector<const NodeProto*>>> links;
    std::unordered_map<std::string, std::string> infos;
    std::unordered_set<std::string> consts;
  };
  void take_sweep_start(SweepStart& out) const;
  void audit_plan_reads(const std::string& k, const std::vector<NodeProto*>& matched, const ReadRecord& rec) const;
  // One visit of `node`: its candidates in turn until one fires. `rec` keeps what the tries
  // read where the sweep may remember a visit that declined throughout.
  std::optional<std::pair<const Candidate*, Firing>> visit(const std::vector<Candidate>& rules, NodeProto* node,
                                                           int64_t cur_idx, bool rec);
  // The audit of a node the memo passes by: its candidates run and must all decline and
  // leave the graph and the pass's records as they were.
  void audit_passed(const std::vector<Candidate>& rules, NodeProto* node, int64_t cur_idx,
                    const SweepMemo::Pauses& pauses);
  // Whether every try a passed node's visit saw held back is held back still, and every one
  // that appended to the pause lists would run again.
  bool pauses_stand(const SweepMemo::Pauses& pauses);
  // The pause lists' sizes, and what was appended to them since.
  std::vector<std::pair<std::string, size_t>> pause_sizes() const;
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> pause_added(
      const std::vector<std::pair<std::string, size_t>>& before) const;
  // What the tries of a visit appended to the pause lists, try by try: a sweep past its first
  // firing makes again only what the tries it makes appended.
  struct PauseSteps {
    std::vector<std::pair<std::string, size_t>> at;
    size_t total = 0;
    std::vector<SweepMemo::Appended> added;
    // A list shrank or a key went: assigned anew, which no note can make again.
    bool lost = false;
  };
  PauseSteps pause_steps() const { return {pause_sizes(), pause_total(), {}, false}; }
  size_t pause_total() const;
  // Notes what the try of `c` just made appended, with the chain it matched.
  void pause_step(PauseSteps& steps, const Candidate& c) const;
  // What of the graph's and the pass's state a declined try could change besides the nodes
  // (and the pause lists).
  std::vector<size_t> try_state() const;
  bool match_chain(const RuleEntry& r, NodeProto* anchor, int64_t cur_idx, std::vector<NodeProto*>& chain);
  std::optional<RuleResult> apply_static(const std::string& k, const RuleEntry& r,
                                         const std::vector<NodeProto*>& matched);
  std::optional<RuleResult> apply_dynamic(const std::string& k, const RuleEntry& r,
                                         const std::vector<NodeProto*>& matched);
  // The failure record of this try: the rule and the nodes it matched.
  void record_try(const std::string& k, const std::vector<NodeProto*>& matched);
  Firing tail(const std::string& k, const std::vector<NodeProto*>& matched, RuleResult& res,
              const std::string& nods_name, int64_t cur_idx);
  void record(const std::string& k, const Firing& f, int64_t cur_idx);
  void note_contract();
  void check_contract(const std::string& k, const RuleResult& res);
  void check_contract(const std::string& k, const RuleResult& res, const NamesLeft* left);
  void check_declared_after_sweep(size_t firings_before) const;
  std::pair<size_t, std::string> rules_fired_since(size_t firings_before) const;
  void same_input_decl(const std::string& who, size_t i) const;
  void same_output_decl(const std::string& who, size_t i) const;
  bool paused(const std::string& k, const std::vector<std::string>& list, const std::vector<NodeProto*>& matched);
  bool paused_names(const std::string& k, const std::vector<std::string>& list, const std::vector<std::string>& names);
  struct PauseSeen;
  const PauseSeen& pause_seen(const std::string& k, const std::vector<std::string>& list);
  void flush_removals();
  bool came_back();
  uint64_t structure_fingerprint();
  std::vector<uint32_t> node_numbers();
  void go_back(GraphState& state, const std::vector<std::string>& node_names);
  void after_sweeps();

  GraphOptimizer& opt_;
  IRGraph& ir_;
  const FuseOpsArgs& args_;
  const RuleSet* sets_[3];
  const AnchorIndex* anchors_[3];

  std::optional<Limits> rules_limit_;
  int64_t rule_cnt_ = 0;
  std::vector<std::string> passes_run_;
  bool dirty_ = false;
  // The table's size before the last rule ran: the entries it added follow.
  size_t tab_before_ = 0;
  // The bfloat16 tensors at the sweep's start, which no rule touches.
  std::unordered_set<std::string> bf16_;
  // Whether a node of the list holds a branch or body: taken at the start of each sweep (no
  // rule makes one), it decides whether firings record the nodes they change.
  bool bodies_ = false;
  std::string last_r_name_;
  std::vector<std::string> last_names_rm_;
  std::unique_ptr<ProgressBar> pbar_;
  // The names of each rule's pause list seen so far, as a set: a declined mesh plan adds its
  // border Transposes to the list, which grows with the graph within a sweep and is asked at
  // every try of the rule. Only grown by appending within a sweep (the rebuild between
  // sweeps empties it), so each try adds what was appended since; a host rule may assign the
  // list anew, so its runs drop the sets.
  struct PauseSeen {
    size_t n = 0;
    std::string last;
    std::unordered_set<std::string> names;
  };
  std::unordered_map<std::string, PauseSeen> pause_seen_;
  // The chain of the current try, written over by the next one: its room is kept, not made
  // again for each of the million matches of a large graph's sweeps.
  std::vector<NodeProto*> matched_;
  // The nodes whose visits declined throughout and what those visits read: a sweep passes
  // them by while what they read stands. Told of the graph's edits from the first sweep on.
  SweepMemo memo_;
  std::optional<TouchReporting> memo_touches_;
  bool memo_on_ = false;
  // With the audit on: the graph as each sweep began, and the firings before it.
  WriteAudit write_audit_;
  size_t audit_firings_ = 0;
  ReadRecord read_rec_;
  // A plan's own record (plan_stands): larger than a visit's, a layer's region being read whole.
  ReadRecord plan_rec_;
  SweepStart sweep_start_;
  // What the current visit's tries read that the read record does not: the chains they
  // matched, the list's nodes a chain by positions read after the node, the tries a pause
  // list held back, and whether a try read what no record holds (a host rule, a rule that
  // walks the list, a stop list or the loop guard that held it back).
  std::vector<const NodeProto*> visit_matched_;
  std::vector<std::pair<int, const NodeProto*>> visit_after_;
  std::vector<std::pair<std::string, std::vector<std::string>>> visit_held_;
  bool visit_unrecordable_ = false;
  // The failure record's entries of the tries, in turn.
  std::shared_ptr<SubgraphLog> try_logs_[2];
  int next_log_ = 0;
  OperandPlaces operand_places_;
  // The graphs the run had, by their fingerprints with names left out, and the keys of its
  // firings in turn (with whether the loop guard counts them).
  std::unordered_map<uint64_t, size_t> seen_at_;
  std::deque<SeenGraph> seen_;
  NameLists name_lists_;
  // The list as the last came-back check had it, its names' numbers, and its fingerprint's
  // parts per node.
  std::vector<const NodeProto*> last_nodes_;
  std::vector<uint32_t> last_numbers_;
  StructureFingerprint fingerprint_;
  std::vector<std::pair<std::string, bool>> firings_;
  // The graph's inputs and outputs as the pass found them, with their element types and
  // ranks (0 and -1 where the declaration gives none): the model's contract with its callers.
  struct Declared {
    std::string name;
    int32_t elem_type;
    int rank;
    int at = -1;  // an input's place in the declarations, where it is looked for first
  };
  static void same_decl(const std::string& who, const char* what, const Declared& d, const ValueInfoProto* vi);
  std::vector<Declared> inputs_, outputs_;
  // Their places in those lists by name.
  std::unordered_map<std::string, std::vector<size_t>> input_at_, output_at_;
  // The graph inputs that only dead ends read when the pass begins (the base optimisation
  // keeps such ends for the input's sake): a firing that leaves them to dead ends loses
  // nothing the model had, as long as some node still reads them.
  std::unordered_set<std::string> read_by_dead_ends_;
  // Whether the pass runs the ONNX checker itself after a sweep in which a rule of the
  // caller's (a Python one) fired: see can_check_held. The built-in rules are checked by
  // their tests and fuzzers; a whole check after every sweep would cost a large graph's
  // build a second rebuild's time per sweep.
  bool check_held_ = false;
  bool host_fired_ = false;
};

void FusePass::set_up() {
  VEXOLog::d("fuse_ops ...");
  ir_.rebuild(false, args_.sort_nodes);
  note_contract();
  // Only on a graph the checker passes as the run begins: a refusal then is the rules'.
  const bool host_rules = std::any_of(std::begin(sets_), std::end(sets_), [](const RuleSet* set) {
    return set && std::any_of(set->begin(), set->end(), [](const auto& item) { return item.second.call != nullptr; });
  });
  if (host_rules && can_check_held()) {
    try {
      check_light(ir_.model, ir_.initializer_dat.get());
      check_held_ = true;
    } catch (const Error&) {
      // Refused or not checkable as it came: the pass leaves it as the rebuild does.
    }
  }
  if (ir_.dynamic_diff) ir_.update_dynamic_shapes(nullptr, true);
  ir_.update_swap_up(!ir_.dynamic_diff);
  if (args_.passes_ops_corrected) passes_run_.push_back("correct_ops");
  for (const NodeProto& n : ir_.graph->node())
    if (n.op_type() == "Gemm") {
      ir_.unsqueeze_2d_mode = "AB11";
      break;
    }
  if (is_release) rules_limit_.emplace();
  FuseLog::begin();
  if (!ir_.verbose) pbar_ = Services::progress_bar(100, "I OpFusing 0", 100);
}

namespace {

int32_t elem_type_of(const ValueInfoProto& vi) {
  return vi.type().has_tensor_type() ? vi.type().tensor_type().elem_type() : 0;
}

int rank_of(const ValueInfoProto& vi) {
  return vi.type().has_tensor_type() && vi.type().tensor_type().has_shape() ? vi.type().tensor_type().shape().dim_size()
                                                                             : -1;
}

// What node `n` reads, its branches' and bodies' reads from the graph around it included.
std::vector<std::string> node_reads(const NodeProto& n) {
  std::vector<std::string> out(n.input().begin(), n.input().end());
  if (n.attribute_size() > 0)
    for (std::string& r : norm::outer_reads(n)) out.push_back(std::move(r));
  return out;
}

// The inputs among `inputs` that no node reads on a way to a graph output.
template <class Inputs>
std::unordered_set<std::string> inputs_read_by_dead_ends(const IRGraph& ir, const Inputs& inputs) {
  const auto& g = ir.model.graph();
  std::unordered_map<std::string_view, const NodeProto*> writer;
  for (const NodeProto& n : g.node())
    for (const std::string& o : n.output())
      if (!o.empty()) writer.try_emplace(o, &n);
  std::unordered_set<std::string> needed;
  std::unordered_set<const NodeProto*> live;
  std::vector<std::string> todo;
  for (const ValueInfoProto& vi : g.output()) todo.push_back(vi.name());
  while (!todo.empty()) {
    std::string t = std::move(todo.back());
    todo.pop_back();
    if (!needed.insert(t).second) continue;
    auto it = writer.find(t);
    if (it == writer.end() || !live.insert(it->second).second) continue;
    for (std::string& r : node_reads(*it->second)) todo.push_back(std::move(r));
  }
  std::unordered_set<std::string> out;
  for (const auto& d : inputs)
    if (!needed.count(d.name)) out.insert(d.name);
  return out;
}

// The declaration of the graph input `name`, or null.
const ValueInfoProto* input_decl(const IRGraph& ir, const std::string& name) {
  const auto& ins = ir.model.graph().input();
  if (auto it = ir.inputs_with_const.find(name);
      it != ir.inputs_with_const.end() && it->second < ins.size() && ins.Get(static_cast<int>(it->second)).name() == name)
    return &ins.Get(static_cast<int>(it->second));
  for (const ValueInfoProto& vi : ins)
    if (vi.name() == name) return &vi;
  return nullptr;
}

}  // namespace

void FusePass::note_contract() {
  inputs_.clear();
  outputs_.clear();
  const auto& ins = ir_.model.graph().input();
  std::unordered_map<std::string_view, int> at;
  for (int i = 0; i < ins.size(); ++i) at.try_emplace(ins.Get(i).name(), i);
  for (const std::string& name : ir_.inputs)
    if (const ValueInfoProto* vi = input_decl(ir_, name)) {
      auto it = at.find(name);
      inputs_.push_back({name, elem_type_of(*vi), rank_of(*vi), it == at.end() ? -1 : it->second});
    }
  for (const ValueInfoProto& vi : ir_.model.graph().output())
    outputs_.push_back({vi.name(), elem_type_of(vi), rank_of(vi)});
  input_at_.clear();
  output_at_.clear();
  for (size_t i = 0; i < inputs_.size(); ++i) input_at_[inputs_[i].name].push_back(i);
  for (size_t i = 0; i < outputs_.size(); ++i) output_at_[outputs_[i].name].push_back(i);
  read_by_dead_ends_ = inputs_read_by_dead_ends(ir_, inputs_);
}

// A firing must leave the graph's inputs read and its outputs written, under their names,
// element types and ranks: the clean-up of the next rebuild drops an input no node reads and
// an output no node writes, and the callers feed and read them by name. The rule's edits
// cannot be taken back here, so such a firing is refused by name.
void FusePass::check_contract(const std::string& k, const RuleResult& res) {
  // Each held when the last firing was checked: only the names that nodes written since read
  // or wrote can have lost their reader or writer. With the audit on, every name is looked
  // at as well, and the two looks must agree.
  const std::optional<NamesLeft> left = names_left_since_asked(ir_);
  if (!left || !fuse_audit_enabled()) return check_contract(k, res, left ? &*left : nullptr);
  std::string restricted, whole;
  try {
    check_contract(k, res, &*left);
  } catch (const Error& e) {
    restricted = e.message();
  }
  try {
    check_contract(k, res, nullptr);
  } catch (const Error& e) {
    whole = e.message();
  }
  if (restricted != whole)
    throw Error(pytext::format("Audit of the fusion pass: the check of the firing of {} on the names it touched "
                               "says {}, on every name {}",
                               {pytext::repr(k), pytext::repr(restricted), pytext::repr(whole)}));
  if (!whole.empty()) throw Error(whole);
}

// Refuses a declaration that went or changed its element type or rank since the pass began.
void FusePass::same_decl(const std::string& who, const char* what, const Declared& d, const ValueInfoProto* vi) {
  auto refuse = [&](const std::string& why) {
    throw Error(pytext::format("{} {} {}{}", {who, what, pytext::repr(d.name), why}));
  };
  if (!vi) refuse(": it is no longer declared");
  if (d.elem_type && elem_type_of(*vi) != d.elem_type)
    refuse(pytext::format(": its element type changes from {} to {}", {dtype_name(static_cast<DType>(d.elem_type)),
                                                                       dtype_name(static_cast<DType>(elem_type_of(*vi)))}));
  if (d.rank >= 0 && rank_of(*vi) != d.rank)
    refuse(pytext::format(": its rank changes from {} to {}", {std::to_string(d.rank), std::to_string(rank_of(*vi))}));
}

void FusePass::same_input_decl(const std::string& who, size_t i) const {
  const auto& ins = ir_.model.graph().input();
  const Declared& d = inputs_[i];
  const bool in_place = d.at >= 0 && d.at < ins.size() && ins.Get(d.at).name() == d.name;
  same_decl(who, "changes the graph input", d, in_place ? &ins.Get(d.at) : input_decl(ir_, d.name));
}

void FusePass::same_output_decl(const std::string& who, size_t i) const {
  const Declared& d = outputs_[i];
  const ValueInfoProto& vi = ir_.model.graph().output(static_cast<int>(i));
  same_decl(who, "changes the graph output", d, vi.name() == d.name ? &vi : nullptr);
}

// The distinct keys of the firings since `firings_before`: their count and their reprs, joined.
std::pair<size_t, std::string> FusePass::rules_fired_since(size_t firings_before) const {
  std::vector<std::string> keys;
  for (size_t i = firings_before; i < firings_.size(); ++i)
    if (!has(keys, firings_[i].first)) keys.push_back(firings_[i].first);
  std::string named;
  for (const std::string& k : keys) named += (named.empty() ? "" : ", ") + pytext::repr(k);
  return {keys.size(), named};
}

// The firings of a sweep are checked on the declarations of the names their nodes read or
// wrote; one that changed another's declaration is found here, before the rebuild.
void FusePass::check_declared_after_sweep(size_t firings_before) const {
  const auto [count, named] = rules_fired_since(firings_before);
  if (count == 0) return;
  const std::string who = count == 1 ? "The rule " + named : "One of the rules " + named;
  for (size_t i = 0; i < inputs_.size(); ++i) same_input_decl(who, i);
  if (ir_.model.graph().output_size() != static_cast<int>(outputs_.size())) return;  // each firing's check names that
  for (size_t i = 0; i < outputs_.size(); ++i) same_output_decl(who, i);
}

void FusePass::check_contract(const std::string& k, const RuleResult& res, const NamesLeft* left) {
  const auto& g = ir_.model.graph();
  auto refuse = [&](const char* what, const std::string& name, const std::string& why) {
    throw Error(pytext::format("The rule {} {} {}{}", {pytext::repr(k), what, pytext::repr(name), why}));
  };
  // The inputs and outputs to look at, by place in ascending order: those whose names the
  // nodes written since read or wrote, else all. Gathered from the names, not marked over
  // the declarations: a graph of thousands of outputs would be walked at every firing.
  auto places = [](const NamesLeft* left, const std::unordered_set<std::string>* names, const auto& at,
                   size_t all) {
    std::vector<size_t> out;
    if (!left) {
      out.resize(all);
      for (size_t i = 0; i < all; ++i) out[i] = i;
      return out;
    }
    for (const std::string& name : *names)
      if (auto it = at.find(name); it != at.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  const std::vector<size_t> in_places =
      places(left, left ? &left->reads : nullptr, input_at_, inputs_.size());
  const std::vector<size_t> out_places =
      places(left, left ? &left->writes : nullptr, output_at_, outputs_.size());
  const std::string who = "The rule " + pytext::repr(k);
  std::vector<std::string> dropped;
  for (size_t i : in_places) {
    same_input_decl(who, i);
    dropped.push_back(inputs_[i].name);
  }
  if (g.output_size() != static_cast<int>(outputs_.size()))
    throw Error(pytext::format("The rule {} changes the number of graph outputs from {} to {}",
                               {pytext::repr(k), std::to_string(outputs_.size()), std::to_string(g.output_size())}));
  auto writes = [](const NodeProto& n, const std::string& name) {
    return std::find(n.output().begin(), n.output().end(), name) != n.output().end();
  };
  // The writers of the outputs to look at, asked together.
  std::vector<size_t> asked;
  std::vector<std::string> asked_names;
  for (size_t i : out_places) {
    const std::string& name = outputs_[i].name;
    if (ir_.consts.count(name) || ir_.is_graph_input(name)) continue;
    asked.push_back(i);
    asked_names.push_back(name);
  }
  const std::vector<std::optional<NodeProto*>> writers = only_writers(ir_, asked_names);
  size_t next_asked = 0;
  for (size_t i : out_places) {
    const Declared& d = outputs_[i];
    same_output_decl(who, i);
    if (next_asked == asked.size() || asked[next_asked] != i) continue;
    const std::optional<NodeProto*>& writer = writers[next_asked++];
    const bool written = writer ? *writer != nullptr
                                : std::any_of(g.node().begin(), g.node().end(),
                                              [&](const NodeProto& n) { return writes(n, d.name); });
    if (!written) refuse("leaves the graph output", d.name, " unwritten: the model would lose it");
  }
  for (const auto& n : res.nodes_rm)
    for (const std::string& in : n->input()) dropped.push_back(in);
  // An input only dead ends read already is not lost to the firing while a node still
  // reads it: the rebuild keeps it then. Asked only of an input the walk finds unread.
  std::vector<std::string> kept;
  while (const std::optional<std::string> lost = graph_input_left_unread(ir_, dropped, {}, kept)) {
    const bool still_read =
        read_by_dead_ends_.count(*lost) && std::any_of(g.node().begin(), g.node().end(), [&](const NodeProto& n) {
          return has(node_reads(n), *lost);
        });
    if (!still_read) refuse("leaves the graph input", *lost, " unread: the model would lose an input its callers feed");
    kept.push_back(*lost);
  }
  // A tensor the removed nodes wrote that a branch or body still reads must still be made.
  // Asked only where some node holds a branch or body: the holders are walked at each ask,
  // and a firing that removed thousands of nodes asked for each of their outputs.
  if (!holds_bodies(ir_)) return;
  for (const auto& n : res.nodes_rm)
    for (const std::string& out : n->output()) {
      if (out.empty() || ir_.consts.count(out) || ir_.is_graph_input(out)) continue;
      const std::vector<NodeProto*> holders = body_readers(ir_, out);
      if (holders.empty()) continue;
      std::optional<NodeProto*> writer = only_writer(ir_, out);
      const bool written = writer ? *writer != nullptr
                                  : std::any_of(g.node().begin(), g.node().end(),
                                                [&](const NodeProto& m) { return writes(m, out); });
      if (!written)
        refuse("leaves the tensor", out,
               pytext::format(" unwritten, which a graph inside the node {} reads", {pytext::repr(holders[0]->name())}));
    }
}

void FusePass::run() {
  // The pass's rebuilds infer only what each sweep changed; the memo goes with the pass.
  struct MemoScope {
    IRGraph& g;
    std::shared_ptr<InferMemo> was;
    explicit MemoScope(IRGraph& ir) : g(ir), was(std::move(ir.infer_memo)) {
      g.infer_memo = std::make_shared<InferMemo>();
    }
    ~MemoScope() { g.infer_memo = std::move(was); }
  } memo_scope(ir_);
  // The memo hears of every edit from here to the end of the pass: those of the sweeps and
  // those of the work between them; the shape inference keeps its digests by what it heard.
  memo_touches_.emplace(ir_, memo_);
  ir_.infer_memo->gens = &memo_;
  ir_.infer_memo->gens_of = &ir_.model;
  set_up();
  // Sets that come with their index are not indexed again.
  AnchorIndex built[3];
  const AnchorIndex* indexes[3];
  for (int i = 0; i < 3; ++i) {
    if (!anchors_[i] && sets_[i]) built[i] = index_by_anchor(*sets_[i]);
    indexes[i] = anchors_[i] ? anchors_[i] : &built[i];
  }
  // The rules of each set that the allow and deny lists let through, by anchor op: neither
  // the lists nor the sets change during the run.
  Candidates candidates[3];
  for (int i = 0; i < 3; ++i) candidates[i] = list_candidates(*indexes[i]);

  // The rules' questions about other readers of a constant are answered from an index
  // while the sweeps run; the steps after them scan.
  std::optional<ReaderScope> readers(std::in_place, ir_);
  came_back();  // the graph the run starts from
  rules::check_declared_reads(nullptr);  // reads by rules run outside a pass are not this one's
  // With the audit on, what changed from one sweep's start to the next one's must be what
  // the memo heard of.
  auto audit_writes = [&] {
    if (!fuse_audit_enabled()) return;
    if (write_audit_.taken() && memo_.heard())
      write_audit_.check(ir_, *memo_.heard(), "after the firings of " +
                                                  (firings_.size() > audit_firings_
                                                       ? rules_fired_since(audit_firings_).second
                                                       : std::string("no rule")));
    write_audit_.take(ir_);
    memo_.listen();
    audit_firings_ = firings_.size();
  };
  int group_idx = 0;
  bool looped = false;
  while (group_idx < 3) {
    const Candidates& rules = candidates[group_idx];
    const int64_t rule_cnt_last = rule_cnt_;
    for (;;) {
      const int64_t fired_before = rule_cnt_;
      const size_t firings_before = firings_.size();
      {
        // The sweep's edits leave the name index's moves pending; its lookups apply them.
        audit_writes();
        LoosePositions loose(ir_);
        sweep(rules);
      }
      if (!dirty_) break;
      check_declared_after_sweep(firings_before);
      rebuild_after_sweep(firings_before);
      rules::check_declared_reads(&ir_);
      if (ir_.dynamic_diff) ir_.update_dynamic_shapes(nullptr, true);
      ir_.update_swap_up(!ir_.dynamic_diff);
      if (rule_cnt_ > fired_before && came_back()) {
        looped = true;
        break;
      }
    }
    if (looped) {
      if (pbar_) pbar_->set_position(100);
      break;
    }
    // A later set that fired sends the run back to the first one.
    if (group_idx != 0 && rule_cnt_ - rule_cnt_last > 0)
      group_idx = 0;
    else
      ++group_idx;
    if (pbar_) {
      pbar_->set_position(100);
      if (group_idx < 3) {
        pbar_->newline();
        pbar_->set_position(0);
        pbar_->set_description("I OpFusing " + std::to_string(group_idx) + " ");
      }
    }
  }
  audit_writes();
  readers.reset();
  after_sweeps();
}

// The checker runs in the rebuild that ends a sweep: a model it refuses is one the sweep's
// firings made, and the error names their rules, not a node the user never wrote.
void FusePass::rebuild_after_sweep(size_t firings_before) {
  try {
    ir_.rebuild(false, args_.sort_nodes);
    if (check_held_ && host_fired_ && can_check_held()) check_light(ir_.model, ir_.initializer_dat.get());
  } catch (const CheckerError& e) {
    const auto [count, named] = rules_fired_since(firings_before);
    throw CheckerError(pytext::format("The rule{} {} made a model the ONNX checker refuses: {}",
                                      {count == 1 ? "" : "s", named, e.message()}));
  }
}

// The rebuild runs the checker only on a graph whose weights are all in the model. One that
// holds them apart (in its table or in external files) is checked here under the rebuild's
// other conditions, its weights sent as declarations: no payload is read for it.
bool FusePass::can_check_held() const {
  const auto& g = ir_.model.graph();
  if (!ir_.initializer_dat || ir_.has_addon_kind || g.input_size() == 0) return false;
  return std::all_of(g.output().begin(), g.output().end(), [](const ValueInfoProto& o) {
    if (!o.type().has_tensor_type() || !o.type().tensor_type().has_shape()) return false;
    const auto& dims = o.type().tensor_type().shape().dim();
    return std::all_of(dims.begin(), dims.end(), [](const auto& d) { return d.has_dim_value(); });
  });
}

FusePass::Candidates FusePass::list_candidates(const AnchorIndex& rules) const {
  Candidates candidates;
  for (const auto& [op, items] : rules) {
    std::vector<Candidate> kept;
    for (const auto* item : items) {
      const std::string& k = item->first;
      if (args_.passes && !has(*args_.passes, k)) continue;
      if (has(args_.passes_dis, k)) continue;
      const bool clean_only = std::any_of(std::begin(kCleanSweepOnly), std::end(kCleanSweepOnly),
                                          [&](const char* key) { return k == key; });
      const bool plans = clean_only && k == kPlanAfterFiring && answers_plan_only(item->second.proc);
      kept.push_back({item, clean_only, plans, k == kStopListExempt,
                      rules_limit_ && item->second.limit.value_or(false)});
    }
    if (!kept.empty()) candidates.emplace(op, std::move(kept));
  }
  return candidates;
}

void FusePass::sweep(const Candidates& candidates) {
  bf16_ = bfloat16_tensors(ir_);
  bodies_ = std::any_of(ir_.node->begin(), ir_.node->end(), [](const NodeProto& n) {
    return std::any_of(n.attribute().begin(), n.attribute().end(),
                       [](const onnx::AttributeProto& a) { return a.has_g() || a.graphs_size() > 0; });
  });
  pause_seen_.clear();
  last_r_name_.clear();
  last_names_rm_.clear();
  dirty_ = false;
  host_fired_ = false;
  // The memo hears of every edit from the first sweep to the end of the pass; what the
  // rebuild and the swap marks changed since the last sweep is compared here. Where the
  // tries read what it does not record (branches and bodies, shape sets, bfloat16 data, a
  // quantisation table) it is not asked.
  if (!memo_touches_) memo_touches_.emplace(ir_, memo_);
  memo_.check_order(*ir_.node, fuse_audit_enabled());
  memo_.after_rebuild(ir_, fuse_audit_enabled());
  memo_.swap_marks(ir_);
  memo_on_ = !bodies_ && !ir_.dynamic_diff && !ir_.dynamic_idx && bf16_.empty() && opt_.quant_tab.empty();
  memo_.begin_sweep();
  if (fuse_audit_enabled()) take_sweep_start(sweep_start_);
  int64_t next_idx = 0;
  NodeProto* node = ir_.node->empty() ? nullptr : ir_.node->Mutable(0);
  while (node) {
    const int64_t cur_idx = ir_.index(*node);
    if (cur_idx < 0 || cur_idx != next_idx) {
      // The list and the name index disagree: the sweep has lost its place, and something
      // wrote the list behind the records' backs.
      memo_.touch_all();
      dirty_ = true;
      break;
    }
    next_idx = cur_idx + 1;
    if (auto it = candidates.find(node->op_type()); it != candidates.end()) {
      const std::vector<Candidate>& rules = it->second;
      const SweepMemo::Pauses* passed =
          memo_on_ ? memo_.holds(node, &rules, !dirty_, *ir_.node, static_cast<int>(cur_idx)) : nullptr;
      if (passed && !pauses_stand(*passed)) passed = nullptr;
      if (passed) {
        if (fuse_audit_enabled()) {
          audit_passed(rules, node, cur_idx, *passed);
        } else {
          for (const SweepMemo::Appended& a : passed->added)
            if (!dirty_ || !a.clean_only)
              for (const auto& [k, names] : a.lists) {
                std::vector<std::string>& list = ir_.op_ruler_pause[k];
                list.insert(list.end(), names.begin(), names.end());
              }
        }
      } else if (auto fired = visit(rules, node, cur_idx, memo_on_)) {
        const Candidate& c = *fired->first;
        record(c.item->first, fired->second, cur_idx);
        if (c.item->second.call) host_fired_ = true;
        firings_.emplace_back(c.item->first, c.limited);
        next_idx = fired->second.next_nod_idx + 1;
        dirty_ = true;
      }
    }
    node = next_idx < ir_.node->size() ? ir_.node->Mutable(static_cast<int>(next_idx)) : nullptr;
  }
  memo_.end_sweep();
  memo_.note_order(*ir_.node, fuse_audit_enabled());
  if (!last_names_rm_.empty()) flush_removals();
}

namespace {

// Whether the node's operator needs an input; true where no schema says (the ops of our own
// domain all read one).
bool takes_inputs(const NodeProto& n, int64_t opset) {
  if (!is_default_domain(n.domain())) return true;
  try {
    if (const std::optional<InputArity> a = Services::node_inference().input_arity(n.op_type(), opset))
      return a->min_inputs > 0;
  } catch (const Error&) {
    // No schema service installed (the core alone).
  }
  return true;
}

// Rules that read the list itself, which no record holds: their anchors are visited in
// every sweep.
const char* const kListReaders[] = {"fuse_greater_where_to_clip", "fuse_less_where_to_clip"};

}  // namespace

std::vector<size_t> FusePass::try_state() const {
  return {ir_.op_convert_stop.size(),
          ir_.op_convert_history.size(),
          ir_.node_swap_up.size(),
          ir_.node_ban_swap_up.size(),
          opt_.quant_tab.size(),
          static_cast<size_t>(ir_.consts.size()),
          static_cast<size_t>(ir_.operands.size()),
          ir_.removed_nodes.size(),
          static_cast<size_t>(ir_.node->size()),
          static_cast<size_t>(ir_.const_share_tab.size()),
          ir_.weights_for_align.size()};
}

std::optional<std::pair<const FusePass::Candidate*, FusePass::Firing>> FusePass::visit(
    const std::vector<Candidate>& rules, NodeProto* node, int64_t cur_idx, bool rec) {
  if (!rec) {
    for (const Candidate& c : rules)
      if (std::optional<Firing> f = try_rule(c, node, cur_idx)) return std::make_pair(&c, std::move(*f));
    return std::nullopt;
  }
  read_rec_.ir = &ir_;
  read_rec_.nodes.clear();
  read_rec_.asked.clear();
  read_rec_.names.clear();
  read_rec_.unrecordable = false;
  visit_matched_.clear();
  visit_after_.clear();
  visit_held_.clear();
  visit_unrecordable_ = false;
  const std::vector<size_t> state_before = try_state();
  const std::vector<std::pair<std::string, size_t>> pauses_before = pause_sizes();
  PauseSteps steps = pause_steps();
  const uint64_t touches_before = memo_.touches();
  {
    const ReadRecording recording(read_rec_);
    for (const Candidate& c : rules) {
      if (std::optional<Firing> f = try_rule(c, node, cur_idx)) {
        memo_.drop(node);
        return std::make_pair(&c, std::move(*f));
      }
      pause_step(steps, c);
    }
  }
  // Only a visit that read what the record holds and wrote nothing is remembered.
  if (!visit_unrecordable_ && !read_rec_.unrecordable && memo_.touches() == touches_before &&
      try_state() == state_before && pause_added(pauses_before) && !steps.lost) {
    memo_.put(ir_, node, &rules, !dirty_, read_rec_, visit_matched_, visit_after_,
              SweepMemo::Pauses{std::move(steps.added), std::move(visit_held_)});
  } else {
    memo_.drop(node);
  }
  return std::nullopt;
}

void FusePass::audit_passed(const std::vector<Candidate>& rules, NodeProto* node, int64_t cur_idx,
                            const SweepMemo::Pauses& pauses) {
  // What the tries read, as it stands: a try that declines may write nothing of it. Edits of
  // anything else go through the graph's calls, which the touches count.
  const std::vector<const NodeProto*> read = memo_.nodes_of(node);
  auto read_now = [&] {
    std::vector<std::string> out;
    out.reserve(read.size());
    for (const NodeProto* n : read) out.push_back(n->SerializeAsString());
    return out;
  };
  const std::string node_name = node->name();
  PauseSteps steps = pause_steps();
  for (const Candidate& c : rules) {
    const std::vector<std::string> read_before = read_now();
    const std::vector<size_t> state_before = try_state();
    const uint64_t touches_before = memo_.touches();
    const std::optional<Firing> f = try_rule(c, node, cur_idx);
    const char* wrong = f                                    ? "fires"
                        : memo_.touches() != touches_before ? "edits the graph"
                        : read_now() != read_before         ? "changes a node it read"
                        : try_state() != state_before       ? "changes the pass's records"
                                                            : nullptr;
    if (wrong)
      throw Error(pytext::format("Audit of the fusion pass: the sweep passed the node {} by as one whose rules all "
                                 "decline, but the rule {} {} there",
                                 {pytext::repr(node_name), pytext::repr(c.item->first), wrong}));
    pause_step(steps, c);
  }
  // The visit made before the sweep's first firing tried the rules this one skips.
  std::vector<SweepMemo::Appended> want;
  for (const SweepMemo::Appended& a : pauses.added)
    if (!dirty_ || !a.clean_only) want.push_back(a);
  if (steps.lost || steps.added != want)
    throw Error(pytext::format("Audit of the fusion pass: the sweep passed the node {} by, but its rules' pause "
                               "lists grow otherwise than at its last visit",
                               {pytext::repr(node_name)}));
}

bool FusePass::pauses_stand(const SweepMemo::Pauses& pauses) {
  for (const auto& [k, names] : pauses.held) {
    auto it = ir_.op_ruler_pause.find(k);
    if (it == ir_.op_ruler_pause.end() || !paused_names(k, it->second, names)) return false;
  }
  // A try that appended would be held back now (an earlier node's visit paused it since, or
  // an earlier try of this visit did) and append nothing: the node is visited instead.
  for (size_t i = 0; i < pauses.added.size(); ++i) {
    const SweepMemo::Appended& a = pauses.added[i];
    if (dirty_ && a.clean_only) continue;
    if (auto it = ir_.op_ruler_pause.find(a.rule); it != ir_.op_ruler_pause.end())
      if (paused_names(a.rule, it->second, a.matched)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (dirty_ && pauses.added[j].clean_only) continue;
      for (const auto& [k, names] : pauses.added[j].lists)
        if (k == a.rule && std::any_of(names.begin(), names.end(), [&](const std::string& n) { return has(a.matched, n); }))
          return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, size_t>> FusePass::pause_sizes() const {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& [k, list] : ir_.op_ruler_pause) out.emplace_back(k, list.size());
  return out;
}

size_t FusePass::pause_total() const {
  size_t n = ir_.op_ruler_pause.size();
  for (const auto& entry : ir_.op_ruler_pause) n += entry.second.size();
  return n;
}

void FusePass::pause_step(PauseSteps& steps, const Candidate& c) const {
  // Most tries append nothing: the sizes are taken again only after one that did, whose
  // chain is the last one matched.
  const size_t total = pause_total();
  if (total == steps.total) return;
  if (auto added = pause_added(steps.at))
    steps.added.push_back({c.item->first, names_of(matched_), c.clean_sweep_only, std::move(*added)});
  else
    steps.lost = true;
  steps.at = pause_sizes();
  steps.total = total;
}

std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> FusePass::pause_added(
    const std::vector<std::pair<std::string, size_t>>& before) const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  size_t i = 0;
  for (const auto& entry : ir_.op_ruler_pause) {
    const std::string& k = entry.first;
    const std::vector<std::string>& list = entry.second;
    // Lists are only ever appended to and keep their order; a list that shrank or a key that
    // went was assigned anew, which no note can make again.
    size_t was = 0;
    if (i < before.size() && before[i].first == k) was = before[i++].second;
    else if (std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == k; })) return std::nullopt;
    if (list.size() < was) return std::nullopt;
    if (list.size() > was)
      out.emplace_back(k, std::vector<std::string>(list.begin() + static_cast<std::ptrdiff_t>(was), list.end()));
  }
  if (i != before.size()) return std::nullopt;
  return out;
}

std::optional<FusePass::Firing> FusePass::try_rule(const Candidate& c, NodeProto* node, int64_t cur_idx) {
  const std::string& k = c.item->first;
  const RuleEntry& r = c.item->second;
  // The plan rests on reads through the record, which holds neither bodies nor shape sets.
  const bool plan_first = dirty_ && c.clean_sweep_only;
  if (plan_first && !(c.plan_after_firing && !bodies_ && !ir_.dynamic_diff && !ir_.dynamic_idx)) return std::nullopt;
  if (r.excl_npu && has(*r.excl_npu, ir_.npu_target)) return std::nullopt;

  if (!match_chain(r, node, cur_idx, matched_)) return std::nullopt;
  // Read-only from here on: the next try writes it again.
  const std::vector<NodeProto*>* matched = &matched_;
  if (read_record_of(ir_)) {
    visit_matched_.insert(visit_matched_.end(), matched->begin(), matched->end());
    if (r.call || std::any_of(std::begin(kListReaders), std::end(kListReaders), [&](const char* key) { return k == key; }))
      visit_unrecordable_ = true;
  }

  // Most runs have no table: then no match is quantised, and nothing need be copied.
  const bool is_quant = !opt_.quant_tab.empty() && _matched_is_quant(opt_.quant_tab, IRGraph::NodeSpan(*matched));
  if (is_quant && ir_.opt_level < 3 && r.q_equal && !*r.q_equal) return std::nullopt;
  if (touches_unhandled_data(ir_, bf16_, *matched)) return std::nullopt;

  std::string nods_name;
  if (rules_limit_ && r.limit && *r.limit) {
    for (const NodeProto* n : *matched) nods_name += n->name();
    // Only firings are counted (in `tail`): a try that was never followed by one has no entry,
    // which reads as none, so the million tries of a large graph add nothing to the table.
    bool looping = false;
    if (auto it = rules_limit_->find(k); it != rules_limit_->end())
      if (auto jt = it->second.find(nods_name); jt != it->second.end()) looping = jt->second > 10;
    if (looping) {
      visit_unrecordable_ = true;
      VEXOLog::e(pytext::format("The '{}' rule on the '{}' node may fall into an infinite loop!\n"
                                "            Please report this problem, Thank you!",
                                {k, matched->front()->name()}),
                 false);
      return std::nullopt;
    }
  }

  if (!c.stop_list_exempt && !ir_.op_convert_stop.empty())
    for (const NodeProto* n : *matched)
      if (has(ir_.op_convert_stop, n->name())) {
        // Held back by a list that is not part of the record.
        visit_unrecordable_ = true;
        return std::nullopt;
      }
  // A try held back by a pause list may run once the list lets it go; one that runs and
  // declines declines held back too.
  if (!ir_.op_ruler_pause.empty())
    if (auto it = ir_.op_ruler_pause.find(k); it != ir_.op_ruler_pause.end())
      if (paused(k, it->second, *matched)) {
        if (read_record_of(ir_)) visit_held_.emplace_back(k, names_of(*matched));
        return std::nullopt;
      }

  if (!r.has_function()) throw KeyError(pytext::format("The rule '{}' has no function!", {k}));
  // The rules read their matched nodes' first inputs: a node without one whose operator
  // takes inputs (a malformed model) is named here rather than read past. An operator that
  // takes none (a Constant a rule of the caller's matches) is left to its rule.
  for (const NodeProto* n : *matched)
    if (n->input_size() == 0 && takes_inputs(*n, ir_.opset))
      throw IndexError(pytext::format("The {} node {} has 0 inputs, fewer than the 1 it takes",
                                      {n->op_type(), pytext::repr(n->name())}));
  if (plan_first && !plan_stands(k, r, *matched)) return std::nullopt;
  // The rule's own new nodes go into the graph as copies; the firing's end still reads the
  // ones the rule rewired, so they outlive it (declared first, they go after it on a throw).
  std::optional<RuleResult> res;
  FiringScope firing(ir_, *matched, k);
  res = ir_.dynamic_diff ? apply_dynamic(k, r, *matched) : apply_static(k, r, *matched);
  // A host rule may write what it likes, through calls the records do not hear.
  if (r.call) {
    pause_seen_.clear();
    memo_.touch_all();
  }
  if (!res) {
    firing.end();
    return std::nullopt;
  }
  // A rule writes its matched nodes in place, which no edit reports: the memo hears of them
  // as they were and as they are.
  if (memo_touches_)
    for (const NodeProto* n : *matched) memo_.touch_node(*n);
  Firing f = tail(k, *matched, *res, nods_name, cur_idx);
  if (memo_touches_)
    for (const NodeProto* n : *matched) memo_.touch_node(*n);
  firing.end();
  return f;
}

bool FusePass::plan_stands(const std::string& k, const RuleEntry& r, const std::vector<NodeProto*>& matched) {
  // A layer's region runs to some hundreds of nodes and names, past a visit's limit.
  constexpr size_t kPlanReadLimit = size_t{1} << 20;
  record_try(k, matched);
  plan_rec_.ir = &ir_;
  plan_rec_.nodes.clear();
  plan_rec_.asked.clear();
  plan_rec_.names.clear();
  plan_rec_.unrecordable = false;
  plan_rec_.limit = kPlanReadLimit;
  rules::PlanOnly plan;
  const uint64_t touches_before = memo_.touches();
  const std::vector<size_t> state_before = try_state();
  const size_t pauses_before = pause_total();
  bool edited = false;
  {
    const ReadRecording recording(plan_rec_);
    const rules::PlanOnlyScope only(plan);
    edited = !r.run(ir_, matched, opt_.quant_tab).empty();
  }
  if (edited || memo_.touches() != touches_before || try_state() != state_before || pause_total() != pauses_before)
    throw Error(pytext::format("The rule {} wrote the graph while only making its plan at the node {}",
                               {pytext::repr(k), pytext::repr(matched.front()->name())}));
  const bool touched = plan_rec_.unrecordable || memo_.touched_in_sweep(plan_rec_);
  if (ReadRecord* visit = read_record_of(ir_)) {
    // A plan that read what the sweep wrote may decide otherwise once the rebuild has made
    // the reader lists again: such a visit is not remembered.
    if (plan.accepted || touched) {
      visit_unrecordable_ = true;
    } else {
      visit->nodes.insert(visit->nodes.end(), plan_rec_.nodes.begin(), plan_rec_.nodes.end());
      visit->asked.insert(visit->asked.end(), plan_rec_.asked.begin(), plan_rec_.asked.end());
      visit->names.insert(visit->names.end(), plan_rec_.names.begin(), plan_rec_.names.end());
      (void)read_record_full(*visit);
    }
  }
  const bool stands = plan.accepted && !touched;
  if (stands && fuse_audit_enabled()) audit_plan_reads(k, matched, plan_rec_);
  return stands;
}

void FusePass::take_sweep_start(SweepStart& out) const {
  out.nodes.clear();
  out.links.clear();
  out.infos.clear();
  out.consts.clear();
  for (const NodeProto& n : *ir_.node) {
    out.nodes[&n] = n.SerializeAsString();
    for (const std::string& in : n.input()) out.links[in].second.push_back(&n);
    for (const std::string& o : n.output()) out.links[o].first = &n;
  }
  for (auto& entry : out.links) std::sort(entry.second.second.begin(), entry.second.second.end());
  const auto& g = ir_.model.graph();
  for (const auto& v : g.value_info()) out.infos[v.name()] += v.SerializeAsString();
  for (const auto& v : g.input()) out.infos[v.name()] += "input " + v.SerializeAsString();
  for (const auto& v : g.output()) out.infos[v.name()] += "output " + v.SerializeAsString();
  for (auto it = ir_.consts.begin(); it != ir_.consts.end(); ++it) out.consts.insert(it->first);
}

void FusePass::audit_plan_reads(const std::string& k, const std::vector<NodeProto*>& matched,
                                const ReadRecord& rec) const {
  SweepStart now;
  take_sweep_start(now);
  auto fail = [&](const std::string& what) {
    throw Error(pytext::format("Audit of the fusion pass: the plan of the rule {} at the node {} was taken as resting "
                               "on nothing the sweep wrote, but it read {}, which changed since the sweep began",
                               {pytext::repr(k), pytext::repr(matched.front()->name()), what}));
  };
  for (const auto* list : {&rec.nodes, &rec.asked})
    for (const NodeProto* n : *list) {
      const auto was = sweep_start_.nodes.find(n);
      const auto is = now.nodes.find(n);
      if (is == now.nodes.end()) {
        if (was != sweep_start_.nodes.end()) fail("a node taken out of the list");
        continue;
      }
      if (was == sweep_start_.nodes.end()) fail("the node " + pytext::repr(n->name()) + ", made since");
      if (was->second != is->second) fail("the node " + pytext::repr(n->name()));
    }
  for (const std::string& name : rec.names) {
    const auto a = sweep_start_.links.find(name);
    const auto b = now.links.find(name);
    if ((a == sweep_start_.links.end()) != (b == now.links.end()) ||
        (a != sweep_start_.links.end() && a->second != b->second))
      fail("the producer or readers of " + pytext::repr(name));
    const auto va = sweep_start_.infos.find(name);
    const auto vb = now.infos.find(name);
    if ((va == sweep_start_.infos.end()) != (vb == now.infos.end()) ||
        (va != sweep_start_.infos.end() && va->second != vb->second))
      fail("the value info of " + pytext::repr(name));
    if (sweep_start_.consts.count(name) != now.consts.count(name)) fail("whether " + pytext::repr(name) + " is a constant");
  }
}

bool FusePass::match_chain(const RuleEntry& r, NodeProto* anchor, int64_t cur_idx,
                           std::vector<NodeProto*>& chain) {
  // Written over the last try's chain, whose room it keeps: most tries fail part-way.
  chain.clear();
  NodeProto* n = anchor;
  const size_t last = r.ops.size() - 1;
  for (size_t i = 0; i < r.ops.size(); ++i) {
    if (!n || n->op_type() != r.ops[i]) return false;
    // A node that writes nothing (a malformed model) has no result for a rewrite to keep, and
    // the rules read each matched node's first output.
    if (n->output_size() == 0) return false;
    if (i == last) {
      chain.push_back(n);
      return true;
    }
    // Only the last node of a chain may produce a graph output.
    for (const auto& out : n->output())
      if (ir_.is_graph_output(out)) return false;
    if (r.n_pre_nodes) {
      if (i >= r.n_pre_nodes->size())
        throw IndexError(pytext::format("The rule's n_pre_nodes has no entry {} for the op '{}'!",
                                        {std::to_string(i), r.ops[i]}));
      int64_t cnt = static_cast<int64_t>(ir_.pre_nodes(*n).size());
      for (const auto& in : n->input())
        if (ir_.is_graph_input(in)) ++cnt;
      if (cnt != (*r.n_pre_nodes)[i]) return false;
      chain.push_back(n);
      // Such a chain is a run of the sorted node list; no data edge is required.
      const int64_t pos = cur_idx + static_cast<int64_t>(i) + 1;
      n = pos < ir_.node->size() ? ir_.node->Mutable(static_cast<int>(pos)) : nullptr;
      if (read_record_of(ir_)) visit_after_.emplace_back(static_cast<int>(i) + 1, n);
    } else {
      const std::optional<NodeProto*> next = ir_.only_next_node(*n);
      // The one reader may be a node inside an If branch, which the reader lists hold: it is
      // no node of the list, and no chain goes on into it.
      if (!next || (*next && !in_node_list(ir_, **next))) return false;
      chain.push_back(n);
      n = *next;
    }
  }
  return false;
}

void FusePass::record_try(const std::string& k, const std::vector<NodeProto*>& matched) {
  // The record reads for the failure report, not for the rule.
  const ReadPause pause;
  // Most tries decline and their entry is never read: two entries take turns, each written
  // over while the record holds the other (one still held elsewhere is not reused).
  std::shared_ptr<SubgraphLog>& entry = try_logs_[next_log_];
  if (!entry || entry.use_count() > 1) entry = std::make_shared<SubgraphLog>();
  fill_subgraph_log(*entry, ir_, IRGraph::NodeSpan(matched), k, &operand_places_);
  FuseLog::set_deferred([log = entry] { return log->to_cache(); });
  next_log_ ^= 1;
}

std::optional<RuleResult> FusePass::apply_static(const std::string& k, const RuleEntry& r,
                                                 const std::vector<NodeProto*>& matched) {
  record_try(k, matched);
  ir_.nodes_chg.reset();
  // Where the graph holds branches or bodies, the nodes the rule changes are recorded, so that
  // the reads inside them follow the list's (follow_into_bodies).
  const bool bodies = bodies_;
  std::vector<NodeProto> matched_bak;
  if (bodies) {
    ir_.nodes_chg.emplace();
    for (const NodeProto* n : matched) matched_bak.push_back(*n);
  }
  RewriteNames names(ir_);
  tab_before_ = opt_.quant_tab.size();
  RuleResult res = r.run(ir_, matched, opt_.quant_tab);
  if (bodies) {
    std::vector<ChangedNode> changed;
    for (size_t i = 0; i < matched.size(); ++i) changed.push_back({&matched_bak[i], matched[i]});
    for (const auto& [name, chg] : *ir_.nodes_chg) {
      // Named before the lambda: clang before 16 captures no structured binding.
      const NodeProto* node = chg.node;
      if (std::none_of(matched.begin(), matched.end(), [&](const NodeProto* m) { return m == node; }))
        changed.push_back({&chg.before, chg.node});
    }
    if (!res.empty()) follow_into_bodies(ir_, changed, res.nodes_rm, ptrs_of_const(res.nodes_add));
    ir_.nodes_chg.reset();
  }
  if (res.empty()) return std::nullopt;
  return res;
}

// Rules compute constants and shapes from the shapes in force, so on a graph with several
// shape sets a rewrite is taken only when every set gives the same one.
std::optional<RuleResult> FusePass::apply_dynamic(const std::string& k, const RuleEntry& r,
                                                  const std::vector<NodeProto*>& matched) {
  // A failure in any set's run is reported with the rule and its nodes, as on one set.
  record_try(k, matched);
  std::vector<NodeProto> matched_bak;
  matched_bak.reserve(matched.size());
  for (const NodeProto* n : matched) matched_bak.push_back(*n);

  // Node name -> [state before the first run, live node]; the first record of a name wins.
  struct Backup {
    NodeProto before;
    NodeProto* live;
  };
  ordered_map<std::string, Backup> backups;
  for (size_t i = 0; i < matched.size(); ++i)
    backups.try_emplace(matched[i]->name(), Backup{matched_bak[i], matched[i]});
  auto take_changes = [&] {
    if (!ir_.nodes_chg) return;
    for (const auto& [name, chg] : *ir_.nodes_chg) backups.try_emplace(name, Backup{chg.before, chg.node});
  };
  auto restore = [&] {
    for (auto it = backups.begin(); it != backups.end(); ++it) {
      Backup& b = it.value();
      if (!node_equal(*b.live, b.before)) b.live->CopyFrom(b.before);
    }
  };
  // A taken firing, whether one set's run stood for all or every set ran: the reads inside
  // branches and bodies follow the list's, as on one set.
  auto follow_bodies = [&](const RuleResult& taken) {
    if (!bodies_) return;
    std::vector<ChangedNode> changed;
    for (const auto& [name, b] : backups) changed.push_back({&b.before, b.live});
    follow_into_bodies(ir_, changed, taken.nodes_rm, ptrs_of_const(taken.nodes_add));
  };

  // Goes before `later_runs` does; it compares addresses only.
  std::vector<RuleResult> later_runs;
  ForgetRecords forget(ir_);

  ir_.set_dynamic_idx(0);
  ir_.nodes_chg.emplace();
  RewriteNames names(ir_);
  tab_before_ = opt_.quant_tab.size();
  RuleResult res = r.run(ir_, matched, opt_.quant_tab);
  // The firing's end reads every node a run rewired: those of the later runs, and of this one
  // unless it is handed on, are let go first (a returned result is moved out by then).
  struct ReleaseOwn {
    IRGraph& ir;
    const RuleResult& first;
    const std::vector<RuleResult>& later;
    ~ReleaseOwn() {
      for (const auto& n : first.nodes_add) readers_released(ir, *n);
      for (const RuleResult& run : later)
        for (const auto& n : run.nodes_add) readers_released(ir, *n);
    }
  } release_own{ir_, res, later_runs};
  forget.add(res.nodes_add);
  take_changes();
  if (res.empty()) {
    // The run's per-set records go, so the nodes it changed in place go back too: one
    // rewired to a constant written only under the set would read a tensor no one makes.
    ir_.set_dynamic_idx(std::nullopt);
    restore();
    return std::nullopt;
  }

  bool run_proc = false;
  for (const auto& [name, values] : ir_.dynamic_diff_set) {
    std::optional<Tensor> cur = ir_.get_const(name, true, false);
    const std::optional<Tensor>& rec = values.empty() ? std::nullopt : values.front();
    // A constant converted to another type may hold the same values (a 1 as true).
    if (!cur || !rec || rec->dtype() != cur->dtype() || norm::values_differ(*rec, *cur)) {
      run_proc = true;
      break;
    }
  }
  if (!run_proc)
    for (const auto& [name, shapes] : ir_.dynamic_shapes_set) {
      std::optional<Shape> cur = ir_.get_shape(name, false);
      const std::optional<Shape>& rec = shapes.empty() ? std::nullopt : shapes.front();
      if (!cur || !rec || *cur != *rec) run_proc = true;
    }
  if (!run_proc)
    for (const auto& n : res.nodes_add) {
      if (n->op_type() != "Transpose" || n->input_size() == 0) continue;
      std::optional<Shape> shape = ir_.get_shape(n->input(0));
      if (!shape || shape->empty()) continue;
      const auto ones = std::count_if(shape->begin(), shape->end(), [](const ShapeDim& d) {
        const int64_t* v = std::get_if<int64_t>(&d);
        return v && *v == 1;
      });
      if (ones >= 2) {
        run_proc = true;
        break;
      }
    }
  if (!run_proc && has(r.ops, "Reshape")) run_proc = true;
  if (!run_proc)
    for (const NodeProto* n : res.nodes_rm)
      for (const auto& in : n->input())
        if (ir_.dynamic_diff->contains(in)) run_proc = true;
  // A rule may bake a shape it read into an attribute or a node's form, which no record
  // shows: where the matched nodes see other shapes in another set, that set runs too.
  if (!run_proc && ir_.dynamic_shapes) {
    auto differs = [&](const std::string& name) {
      auto it = ir_.dynamic_shapes->find(name);
      if (it == ir_.dynamic_shapes->end()) return false;
      const auto& shapes = it->second;
      return std::any_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return s != shapes.front(); });
    };
    for (const NodeProto* n : matched) {
      run_proc = std::any_of(n->input().begin(), n->input().end(), differs) ||
                 std::any_of(n->output().begin(), n->output().end(), differs);
      if (run_proc) break;
    }
  }
  if (!run_proc) {
    // Set 0's run stands for every set: its records are written for all of them, so none is
    // left pending under set 0 for the next firing to find.
    ir_.set_dynamic_idx(std::nullopt, true);
    follow_bodies(res);
    return res;
  }

  std::vector<NodeProto*> first_list = ptrs_of(res.nodes_add);
  first_list.insert(first_list.end(), matched.begin(), matched.end());
  _make_perm_consistent_for_tp(ir_, 0, first_list);

  // Every set runs on the live graph, as one set does: a rule reaches nodes through the
  // graph as well as through its match, so each set starts from the graph as it was before
  // the first run and must leave every node it changes, matched or not, as set 0 left it.
  // The nodes the later runs build live to the end (`later_runs`): the backup map may hold
  // those a rule changed through the graph, and restores them.
  std::unordered_map<std::string, NodeProto> after_first;
  for (const auto& [name, b] : backups) after_first.emplace(name, *b.live);
  auto left_as_first = [&] {
    for (const auto& [name, b] : backups) {
      auto first = after_first.find(name);
      if (!node_equal(*b.live, first != after_first.end() ? first->second : b.before)) return false;
    }
    return true;
  };
  bool consistent = true;
  for (int64_t i = 1; i < ir_.n_dynamic && consistent; ++i) {
    ir_.set_dynamic_idx(i);
    restore();
    ir_.nodes_chg.emplace();
    names.again();
    const RuleResult& res_i = later_runs.emplace_back(r.run(ir_, matched, opt_.quant_tab));
    forget.add(res_i.nodes_add);
    take_changes();
    std::vector<NodeProto*> list_i = ptrs_of(res_i.nodes_add);
    list_i.insert(list_i.end(), matched.begin(), matched.end());
    _make_perm_consistent_for_tp(ir_, i, list_i);

    // Every set's run is handed the live nodes: the same ones must go, in the same order.
    if (res_i.nodes_rm != res.nodes_rm || !same_nodes(res_i.nodes_add, res.nodes_add) ||
        !left_as_first()) {
      consistent = false;
      break;
    }
    auto holes = [&](const auto& table) {
      for (const auto& [name, values] : table)
        for (int64_t s = 0; s <= i && s < static_cast<int64_t>(values.size()); ++s)
          if (!values[static_cast<size_t>(s)]) return true;
      return false;
    };
    if (holes(ir_.dynamic_diff_set) || holes(ir_.dynamic_shapes_set)) consistent = false;
  }

  if (consistent) {
    // A weight that differs between sets cannot be one weight of the compiled model.
    std::vector<const NodeProto*> conv_nods;
    auto is_weighted = [](const NodeProto& n) {
      static const std::vector<std::string> kinds = {"Conv", "ConvTranspose", "MatMul", "exDotProduct", "Gemm"};
      return has(kinds, n.op_type());
    };
    for (const NodeProto& n : matched_bak)
      if (is_weighted(n)) conv_nods.push_back(&n);
    for (const auto& n : res.nodes_add)
      if (is_weighted(*n)) conv_nods.push_back(n.get());
    // A rule may rewire a weighted node in place, to a weight of a new name (the old one
    // has other readers): the nodes as the runs left them count too.
    for (const auto& [name, b] : backups)
      if (is_weighted(*b.live)) conv_nods.push_back(b.live);
    for (const auto& entry : ir_.dynamic_diff_set) {
      // Not a structured binding: clang 14 (the sanitizer build) cannot capture one.
      const std::string& name = entry.first;
      const auto& values = entry.second;
      bool differs = false;
      for (size_t s = 1; s < values.size() && !differs; ++s)
        differs = !values[s] || !values.front() || norm::values_differ(*values[s], *values.front());
      if (!differs) continue;
      const bool feeds_weighted = std::any_of(conv_nods.begin(), conv_nods.end(), [&](const NodeProto* n) {
        return std::find(n->input().begin(), n->input().end(), name) != n->input().end();
      });
      if (feeds_weighted) {
        consistent = false;
        break;
      }
    }
  }

  ir_.set_dynamic_idx(std::nullopt, consistent);
  if (consistent) {
    follow_bodies(res);
    return res;
  }
  restore();
  return std::nullopt;
}

FusePass::Firing FusePass::tail(const std::string& k, const std::vector<NodeProto*>& matched, RuleResult& res,
                                const std::string& nods_name, int64_t cur_idx) {
  // The graph holds copies of the new nodes; the rule's own stay with `res`, which the try
  // keeps until its firing has ended.
  ForgetRecords forget(ir_);
  forget.add(res.nodes_add);
  // A node listed twice would be removed once and then looked for again, with the graph
  // half rewritten: named before anything changes.
  {
    std::unordered_set<const NodeProto*> listed;
    for (const NodeProto* n : res.nodes_rm)
      if (!listed.insert(n).second)
        throw Error(pytext::format("The rule {} lists the node {} twice among the nodes to remove",
                                   {pytext::repr(k), pytext::repr(n->name())}));
  }
  if (!nods_name.empty() && rules_limit_) ++(*rules_limit_)[k][nods_name];

  const size_t n_rule_nodes = res.nodes_add.size();
  if (!opt_.quant_tab.empty()) {
    _broadcast_quant_tab(ir_, opt_.quant_tab, matched, res.nodes_rm, res.nodes_add, k);
    _fit_new_const_ranges(ir_, opt_.quant_tab, std::min(tab_before_, opt_.quant_tab.size()));
  }

  // The reader lists hold the nodes of If branches too: a rule that took one for a node of the
  // list is named, not left to a bare failed look-up.
  for (const NodeProto* n : res.nodes_rm)
    if (!in_node_list(ir_, *n))
      throw Error(pytext::format("The rule {} removes the node {}, which is no node of the graph's list (a node "
                                 "inside a branch or body?)",
                                 {pytext::repr(k), pytext::repr(n->name())}));
  free_node_names(ir_, res);
  Firing f;
  f.names_rm = names_of(res.nodes_rm);
  f.names_add = names_of(res.nodes_add);

  std::vector<NodeProto*> near_nodes;
  for (NodeProto* m : matched)
    if (!has(f.names_rm, m->name())) near_nodes.push_back(m);
  // The table's float converters come at the ends of the list, an output converter after the
  // readers of its output; some rules, too, give a node before the one that makes its input.
  const std::vector<NodeProto*> add = placement_order(ir_, res, res.nodes_add.size() != n_rule_nodes);
  // The sweep's edits end in a rebuild, which orders the name index again.
  const Replacement edit = replace_nodes_loose(ir_, res.nodes_rm, add, near_nodes);
  check_contract(k, res);
  const int64_t p = edit.removed_at, q = edit.placed_at;
  NodeProto* anchor = edit.after_removal;

  int64_t next = anchor ? ir_.index(*anchor) : p;
  if (q > next) next = q;
  int64_t tail_idx = -1;
  for (auto it = matched.rbegin(); it != matched.rend() && tail_idx < 0; ++it) tail_idx = ir_.index(**it);
  if (tail_idx > next) next = tail_idx;
  // A node the rule moved down the list (it comes back under its name as the last new
  // node) is visited again at its new place. Not with a table: the records a swap hands on
  // depend on how often it passed a tensor.
  const std::string& anchor_name = matched.front()->name();
  if (fuse_follow_moved && opt_.quant_tab.empty() && has(f.names_rm, anchor_name) && !f.names_add.empty() &&
      f.names_add.back() == anchor_name) {
    const int64_t moved = ir_.index(f.names_add.back());
    if (moved > cur_idx && moved <= next) next = moved - 1;
  }
  f.next_nod_idx = next;
  return f;
}

void FusePass::record(const std::string& k, const Firing& f, int64_t cur_idx) {
  const int64_t n_nods = ir_.node->size();
  if (rule_cnt_ == 0) VEXOLog::d(pytext::format("fuse_ops{} results:", {args_.passes ? " with passes" : ""}));
  if (!last_names_rm_.empty() && k != last_r_name_) {
    flush_removals();
    last_r_name_.clear();
    last_names_rm_.clear();
  }
  if (!f.names_add.empty()) {
    // A record per rewrite: built only when some handler takes it.
    if (log_shows(log_level::DEBUG))
      VEXOLog::d(pytext::format("    {}{}: remove node = {}, add node = {}",
                                {"", k, pytext::repr(f.names_rm), pytext::repr(f.names_add)}));
  } else {
    last_r_name_ = k;
    last_names_rm_.insert(last_names_rm_.end(), f.names_rm.begin(), f.names_rm.end());
  }
  ++rule_cnt_;
  // With no node left the bar stands at its end.
  if (pbar_) pbar_->set_position(n_nods > 0 ? cur_idx * 100 / n_nods : 100);
  if (args_.passes_print) passes_run_.push_back(k);
}

bool FusePass::paused(const std::string& k, const std::vector<std::string>& list,
                      const std::vector<NodeProto*>& matched) {
  const PauseSeen& seen = pause_seen(k, list);
  for (const NodeProto* n : matched)
    if (seen.names.count(n->name())) return true;
  return false;
}

bool FusePass::paused_names(const std::string& k, const std::vector<std::string>& list,
                            const std::vector<std::string>& names) {
  const PauseSeen& seen = pause_seen(k, list);
  for (const std::string& n : names)
    if (seen.names.count(n)) return true;
  return false;
}

const FusePass::PauseSeen& FusePass::pause_seen(const std::string& k, const std::vector<std::string>& list) {
  PauseSeen& seen = pause_seen_[k];
  // A list shorter than what was seen, or whose last seen entry moved, was assigned anew.
  if (seen.n > list.size() || (seen.n > 0 && list[seen.n - 1] != seen.last)) seen = PauseSeen{};
  for (; seen.n < list.size(); ++seen.n) seen.names.insert(list[seen.n]);
  if (seen.n > 0) seen.last = list[seen.n - 1];
  return seen;
}

void FusePass::flush_removals() {
  if (log_shows(log_level::DEBUG))
    VEXOLog::d(pytext::format("    {}{}: remove node = {}", {"", last_r_name_, pytext::repr(last_names_rm_)}));
}

// The graph's structure fingerprint, the constant reads of the nodes the sweep did not touch
// kept from the last call, and their own parts while the memo heard no write of them; all
// are taken again where the record cannot tell, where the graph holds branches or bodies or
// has shape sets, and where a rebuild's sort moved a node (StructureFingerprint::of finds
// that). With the pass's audit on, the whole computation
// must give the same.
uint64_t FusePass::structure_fingerprint() {
  std::optional<Touched> touched = touched_since_asked(ir_);
  if (bodies_ || ir_.dynamic_diff) touched.reset();
  StructureFingerprint::Changes changes;
  if (touched) changes = {&touched->nodes, &touched->names, &memo_};
  const uint64_t fp = fingerprint_.of(ir_, touched ? &changes : nullptr);
  if (fuse_audit_enabled()) {
    const uint64_t whole = graph_structure_fingerprint(ir_);
    if (whole != fp)
      throw Error(pytext::format("Audit of the fusion pass: the came-back fingerprint kept from the last sweep is "
                                 "{}, the whole computation's {} (kept unchanged: {})",
                                 {std::to_string(fp), std::to_string(whole), fingerprint_.stale_part(ir_)}));
  }
  return fp;
}

// The numbers of the list's node names, from those of the last call.
std::vector<uint32_t> FusePass::node_numbers() {
  std::vector<uint32_t> names = name_lists_.numbers(*ir_.node, last_nodes_, last_numbers_);
  if (fuse_audit_enabled() && names != name_lists_.numbers(*ir_.node))
    throw Error("Audit of the fusion pass: the node names' numbers kept from the last sweep differ from the names'");
  last_nodes_.resize(static_cast<size_t>(ir_.node->size()));
  for (size_t i = 0; i < last_nodes_.size(); ++i) last_nodes_[i] = &ir_.node->Get(static_cast<int>(i));
  last_numbers_ = names;
  return names;
}

// Rules that undo each other bring the graph back to one it had, perhaps under new names (a
// node of the round taking a suffix each time): the run would never end. One return alone
// proves nothing (a rule may rename what it matched once, and look at the name next time),
// but the same rules firing round the same graph twice will do so for ever: the run ends
// there, with the graph as it was the first time round. The loop guard has a round in hand
// where a limited rule fires in it and the nodes come back under the same names: its counts
// stop the rule within its firings. Past as many returns the run ends whatever the rounds.
// Only a graph the run came back to is kept whole, at that return (the sweeps of a run that
// never comes back copy nothing); its node names go back to those it had first.
bool FusePass::came_back() {
  const std::vector<uint32_t> names = node_numbers();
  const auto [at, fresh] = seen_at_.try_emplace(structure_fingerprint(), seen_.size());
  if (fresh) {
    SeenGraph& s = seen_.emplace_back();
    s.node_names = name_lists_.keep(names);
    s.last_at = firings_.size();
    return false;
  }
  SeenGraph& s = seen_[at->second];
  std::vector<std::string> round;
  bool guarded = false;
  for (size_t i = s.last_at; i < firings_.size(); ++i) {
    guarded = guarded || firings_[i].second;
    round.push_back(firings_[i].first);
  }
  const bool again = s.returns > 0 && round == s.last_round;
  const bool guard_has_it = guarded && name_lists_.same(s.node_names, names);
  s.last_at = firings_.size();
  s.last_round = std::move(round);
  if (++s.returns <= kLoopGuardFirings && (guard_has_it || !again)) {
    if (!s.state)
      s.state = GraphState{ir_.model,
                           ir_.initializer_dat ? std::optional<InitializerDat>(*ir_.initializer_dat) : std::nullopt,
                           opt_.quant_tab,
                           ir_.dynamic_diff,
                           ir_.op_convert_history,
                           ir_.op_convert_stop};
    return false;
  }
  std::vector<std::string> keys;
  for (const std::string& k : s.last_round)
    if (!has(keys, k)) keys.push_back(k);
  VEXOLog::w(pytext::format("The fusion pass came back to a graph it had before: the rules {} undo each other's "
                            "work, round after round. It stops with the graph as it was the first time round.\n"
                            "            Please report this problem, Thank you!",
                            {pytext::repr(keys)}));
  if (s.state) go_back(*s.state, name_lists_.names(s.node_names));
  return true;
}

void FusePass::go_back(GraphState& state, const std::vector<std::string>& node_names) {
  const std::vector<NodeProto*> before = norm::all_nodes(ir_.model);
  ir_.model = std::move(state.model);
  // The nodes of the graph left behind are freed: nothing may read them through the records.
  readers_list_replaced(ir_);
  if (state.initializer_dat && ir_.initializer_dat) *ir_.initializer_dat = std::move(*state.initializer_dat);
  opt_.quant_tab = std::move(state.quant_tab);
  ir_.dynamic_diff = std::move(state.dynamic_diff);
  ir_.op_convert_history = std::move(state.op_convert_history);
  ir_.op_convert_stop = std::move(state.op_convert_stop);
  ir_.nodes_chg.reset();
  // The same nodes in the same places as the first time: each takes its first name back, and
  // the records kept by node name follow.
  auto* list = ir_.model.mutable_graph()->mutable_node();
  if (static_cast<size_t>(list->size()) == node_names.size()) {
    std::unordered_map<std::string, std::string> renamed;
    for (int i = 0; i < list->size(); ++i)
      if (list->Get(i).name() != node_names[static_cast<size_t>(i)]) {
        renamed.emplace(list->Get(i).name(), node_names[static_cast<size_t>(i)]);
        list->Mutable(i)->set_name(node_names[static_cast<size_t>(i)]);
      }
    ordered_map<std::string, ordered_map<std::string, std::string>> history;
    for (auto& [name, record] : ir_.op_convert_history) {
      auto it = renamed.find(name);
      history.insert_or_assign(it == renamed.end() ? name : it->second, record);
    }
    ir_.op_convert_history = std::move(history);
    for (std::string& name : ir_.op_convert_stop)
      if (auto it = renamed.find(name); it != renamed.end()) name = it->second;
  }
  norm::repoint_nodes(ir_, before);
  ir_.rebuild(false, args_.sort_nodes);
  if (ir_.dynamic_diff) ir_.update_dynamic_shapes(nullptr, true);
  ir_.update_swap_up(!ir_.dynamic_diff);
}

void FusePass::after_sweeps() {
  FuseLog::end();
  if (rule_cnt_ > 0) {
    if (opt_.has_inputs_meta() && !ir_.qat && !ir_.dynamic_diff) opt_.fold_constant(true, false);
    VEXOLog::d("fuse_ops done.");
    if (ir_.check && !args_.check_disable) {
      ir_.save_check_onnx("check3_fuse_ops.onnx");
      if (opt_.quant_tab.empty()) opt_._calc_cosine("fuse_ops");
    } else if (ir_.verbose && !args_.check_disable) {
      ir_.save_check_onnx("check3_fuse_ops.onnx");
    }
  } else {
    VEXOLog::d("fuse_ops done.");
  }
  VEXOLog::d("");

  for (const NodeProto& n : *ir_.node)
    if (n.op_type() == "NonZero")
      VEXOLog::e(pytext::format("The input {} of {}('{}') need to be constant! It will cause the graph to be a dynamic "
                                "graph!\n                  Remove {}('{}') manually and try again!",
                                {"0", n.op_type(), n.name(), n.op_type(), n.name()}));

  if (args_.passes_print && !args_.passes && !passes_run_.empty()) {
    std::vector<std::string> distinct;
    for (const auto& k : passes_run_)
      if (!has(distinct, k)) distinct.push_back(k);
    std::string listing =
        "You can pass the following list as the parameter of optimize_onnx, and then modify the list to achieve pass "
        "control!\npasses_enable = [\n";
    for (const auto& k : distinct) listing += "    '" + k + "',\n";
    listing += "]\n";
    VEXOLog::i(listing);
  }

  _clean_quant_tab(ir_, opt_.quant_tab);
  _limit_model_names(ir_, opt_.quant_tab);
}

}  // namespace

void GraphOptimizer::fuse_ops(QuantTab tab, const FuseOpsArgs& args) {
  // Held to the end: an edit of the sets during the run takes effect at the next one.
  const std::shared_ptr<const RuleSets> sets = current_rule_sets();
  fuse_ops(*sets, std::move(tab), args);
}

void GraphOptimizer::fuse_ops(const RuleSets& sets, QuantTab tab, const FuseOpsArgs& args) {
  quant_tab = std::move(tab);
  FusePass pass(*this, sets, args);
  try {
    pass.run();
  } catch (...) {
    // The failure report reads the record this failure leaves behind.
    FuseLog::note_failure();
    throw;
  }
}

}  // namespace vexo
