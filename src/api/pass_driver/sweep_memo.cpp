/*
 * Keeps what the rule tries at a node read, so that a later visit can tell whether anything they
 * rest on has changed. put stores pointers to generation counters with the counts they held, the
 * touch calls raise those counters as the graph is edited, and holds compares the two. Once the
 * graph's tables are rebuilt, after_rebuild compares name signatures as well, while check_order
 * and swap_marks cover node order and swap marks. WriteAudit tests the reporting itself: it
 * compares full snapshots and throws on an edit that no touch call reported.
 */
#include "api/pass_driver/sweep_memo.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

// Folds one value into a running hash, and order counts. The added constant makes a zero count
// too: sig_mix(0, 0) gives 0x9E3779B97F4A7C15, not 0.
uint64_t sig_mix(uint64_t h, uint64_t v) {
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
  return (h ^ (v ^ (v >> 31))) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL;
}

}  // namespace

// Returns the stored pauses while the record still stands, else null. The pointer leads into the
// record, so the next put for this node overwrites or erases what it shows.
const SweepMemo::Pauses* SweepMemo::holds(const NodeProto* node, const void* rules, bool clean,
                                          const google::protobuf::RepeatedPtrField<NodeProto>& list, int pos) const {
  auto it = records_.find(node);
  if (it == records_.end()) return nullptr;
  const Record& r = it->second;
  // A record made with `clean` set answers both kinds of visit; one made without it answers only a
  // visit that is not clean.
  if (r.epoch != epoch_ || r.rules != rules || (!r.clean && clean)) return nullptr;
  for (const Dep& d : r.deps)
    if (*d.cell != d.gen) return nullptr;
  // Neighbours are kept as offsets from the node, so a shift of the whole neighbourhood does no
  // harm. A null entry means the list ended there: with pos 5, offset 2 and 7 nodes, `at` is 7 and
  // only a null entry matches.
  for (const auto& [off, n] : r.after) {
    const int at = pos + off;
    if (at >= list.size() ? n != nullptr : &list.Get(at) != n) return nullptr;
  }
  return &r.pauses;
}

// Replaces the node's record. The counts are taken here and not when the rules read, so no edit
// may fall between the tries and this call: the record would take the raised count and pass as
// current.
void SweepMemo::put(const IRGraph& ir, const NodeProto* node, const void* rules, bool clean, const ReadRecord& rec,
                    const std::vector<const NodeProto*>& matched,
                    const std::vector<std::pair<int, const NodeProto*>>& after, Pauses pauses) {
  // A record is checked at each later visit and costs what its tries read. One that rests on
  // the thousand readers of a shared tensor, or on a Concat of a thousand inputs, made at each
  // of them, would make the sweep square: such a node is tried again instead. The names of
  // the nodes read count here, which the record's own limit does not see.
  constexpr size_t kMaxReads = kReadRecordLimit;
  // An upper estimate, made before duplicates are dropped: a matched node with three inputs and
  // one output adds five, one for itself and four for its names.
  size_t reads = rec.nodes.size() + rec.names.size() + matched.size() + after.size();
  auto count_names = [&](const NodeProto* n) {
    if (n) reads += static_cast<size_t>(n->input_size() + n->output_size());
  };
  count_names(node);
  for (const NodeProto* n : matched) count_names(n);
  for (const NodeProto* n : rec.nodes) {
    count_names(n);
    if (reads > kMaxReads) break;
  }
  for (const auto& a : after) count_names(a.second);
  if (reads > kMaxReads) {
    // The old record must go as well, or holds could still answer from tries older than these.
    records_.erase(node);
    return;
  }
  Record& r = records_[node];
  r.pauses = std::move(pauses);
  r.rules = rules;
  r.clean = clean;
  r.epoch = epoch_;
  r.deps.clear();
  r.after = after;
  nodes_.clear();
  nodes_.push_back(node);
  nodes_.insert(nodes_.end(), matched.begin(), matched.end());
  nodes_.insert(nodes_.end(), rec.nodes.begin(), rec.nodes.end());
  for (const auto& a : after)
    if (a.second) nodes_.push_back(a.second);
  std::sort(nodes_.begin(), nodes_.end());
  nodes_.erase(std::unique(nodes_.begin(), nodes_.end()), nodes_.end());
  r.nodes = nodes_;
  names_.clear();
  for (const NodeProto* n : nodes_) {
    // A node without a counter starts at 0, and an existing count is kept. The record holds the
    // counter's address, so the map must not move its elements as it grows.
    const uint32_t& cell = node_gen_.try_emplace(n, 0).first->second;
    r.deps.push_back({&cell, cell});
    for (const std::string& in : n->input()) names_.push_back(&in);
    for (const std::string& out : n->output()) names_.push_back(&out);
  }
  for (const std::string& name : rec.names) names_.push_back(&name);
  // Sorted by text and not by address, since one name stands in many string objects: the output of
  // one node and the inputs of its readers.
  std::sort(names_.begin(), names_.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  names_.erase(
      std::unique(names_.begin(), names_.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
      names_.end());
  for (const std::string* name : names_) {
    auto [it, added] = name_gen_.try_emplace(*name);
    NameCell& cell = it->second;
    // name_cell can make a cell without a signature, so this flag decides whether one must be
    // taken. Later records on the same name share the cell and its signature.
    if (!cell.signed_up) {
      cell.signed_up = true;
      // Points at the map's own key, because `name` belongs to a node or to the read record and
      // may not outlive this call.
      cell.name = &it->first;
      cell.sig = name_sig(ir, *name);
      signed_.push_back(&cell);
      // Taken within a sweep, from tables the rebuild makes again: compared after it.
      check_later(cell);
    }
    r.deps.push_back({&cell.gen, cell.gen});
  }
}

// Does not ask whether the record still holds, so the nodes may come from an outdated one. Empty
// where there is none.
std::vector<const NodeProto*> SweepMemo::nodes_of(const NodeProto* node) const {
  auto it = records_.find(node);
  return it == records_.end() ? std::vector<const NodeProto*>{} : it->second.nodes;
}

// Reads the node's names as they are now, so the node must be alive. Names it had before an edit
// need a touch of their own.
void SweepMemo::touch_node(const NodeProto& node) {
  ++touches_;
  if (heard_) heard_->nodes.insert(&node);
  if (sweeping_) in_sweep_.nodes.insert(&node);
  if (auto it = node_gen_.find(&node); it != node_gen_.end()) ++it->second;
  for (const std::string& in : node.input()) touch_name(in);
  for (const std::string& out : node.output()) touch_name(out);
}

// For a change that leaves the names alone. The pointer is never followed, so the node may already
// be gone.
void SweepMemo::touch_address(const NodeProto* node) {
  ++touches_;
  if (heard_) heard_->nodes.insert(node);
  if (sweeping_) in_sweep_.nodes.insert(node);
  if (auto it = node_gen_.find(node); it != node_gen_.end()) ++it->second;
}

void SweepMemo::touch_name(const std::string& name) {
  ++touches_;
  if (heard_) heard_->names.insert(name);
  if (sweeping_) in_sweep_.names.insert(name);
  if (marked_) names_log_.push_back(name);
  if (auto it = name_gen_.find(name); it != name_gen_.end()) {
    ++it->second.gen;
    // Only a record's names are compared after a rebuild.
    if (it->second.signed_up) check_later(it->second);
  }
}

// Ends every record at once, since holds compares epochs, and makes the next after_rebuild compare
// the signed names at large instead of the listed ones.
void SweepMemo::touch_all() {
  ++epoch_;
  if (heard_) heard_->all = true;
  if (sweeping_) in_sweep_.all = true;
}

void SweepMemo::listen() { heard_ = Heard{}; }

void SweepMemo::begin_sweep() {
  in_sweep_.nodes.clear();
  in_sweep_.names.clear();
  in_sweep_.all = false;
  sweeping_ = true;
}

// `all` can stay as it is: touched_in_sweep answers true outside a sweep, and begin_sweep resets
// it.
void SweepMemo::end_sweep() {
  sweeping_ = false;
  in_sweep_.nodes.clear();
  in_sweep_.names.clear();
}

// Errs towards true: outside a sweep nothing is collected, so no read can be shown to be
// untouched. `what` may be null and is written only when the answer is true.
bool SweepMemo::touched_in_sweep(const ReadRecord& rec, std::string* what) const {
  if (in_sweep_.all || !sweeping_) {
    if (what) *what = "anything";
    return true;
  }
  // The nodes read are in the graph still (the plan edits nothing); one asked about may be
  // gone, and only its address is read.
  for (const NodeProto* n : rec.nodes)
    if (in_sweep_.nodes.count(n)) {
      if (what) *what = "the node " + n->name();
      return true;
    }
  for (const NodeProto* n : rec.asked)
    if (in_sweep_.nodes.count(n)) {
      if (what) *what = "a node it asked about";
      return true;
    }
  for (const std::string& name : rec.names)
    if (in_sweep_.names.count(name)) {
      if (what) *what = "the name " + name;
      return true;
    }
  return false;
}

// Hands out the counter and the map's own copy of the name. The cell gets no signature here;
// touch_name raises its count all the same.
std::pair<const uint32_t*, const std::string*> SweepMemo::name_cell(const std::string& name) {
  auto it = name_gen_.try_emplace(name).first;
  it->second.name = &it->first;
  return {&it->second.gen, &it->first};
}

// The flag keeps a name from being listed twice however often it is touched; after_rebuild clears
// it.
void SweepMemo::check_later(NameCell& cell) {
  if (cell.checked) return;
  cell.checked = true;
  check_.push_back(&cell);
}

uint64_t SweepMemo::name_sig(const IRGraph& ir, const std::string& name) {
  // What a rule may read of the name without a node of the record in hand: its operand
  // (producer, readers, type, shape, swap mark), its constant, its place in the graph's lists.
  const ReadPause pause;
  // 0 where the graph has no such name.
  uint64_t h = 0;
  if (auto it = ir.operands.find(name); it != ir.operands.end()) {
    const Operand& op = it->second;
    h = sig_mix(h, 1);
    h = sig_mix(h, reinterpret_cast<uintptr_t>(op.input));
    h = sig_mix(h, op.outputs.size());
    for (const NodeProto* r : op.outputs) h = sig_mix(h, reinterpret_cast<uintptr_t>(r));
    // The added 1 keeps a type numbered 0 apart from no type at all.
    h = sig_mix(h, op.dtype ? static_cast<uint64_t>(*op.dtype) + 1 : 0);
    h = sig_mix(h, static_cast<uint64_t>(op.swap_up));
    h = sig_mix(h, op.shape.size());
    for (const ShapeDim& d : op.shape) {
      if (const int64_t* v = std::get_if<int64_t>(&d))
        h = sig_mix(h, static_cast<uint64_t>(*v));
      else
        h = sig_mix(h, std::hash<std::string>{}(std::get<std::string>(d)) ^ 0x5555);
    }
  }
  // The constant's values are not mixed in, only its address, type and dimensions. Values written
  // in place leave the signature as it was, so such an edit must be reported through touch_name.
  if (auto it = ir.consts.find(name); it != ir.consts.end()) {
    h = sig_mix(h, 2);
    const int at = static_cast<int>(it->second);
    if (at >= 0 && at < ir.model.graph().initializer_size()) {
      const onnx::TensorProto& t = ir.model.graph().initializer(at);
      h = sig_mix(h, reinterpret_cast<uintptr_t>(&t));
      h = sig_mix(h, static_cast<uint64_t>(t.data_type()));
      for (int64_t d : t.dims()) h = sig_mix(h, static_cast<uint64_t>(d));
    }
  }
  if (ir.is_graph_input(name)) h = sig_mix(h, 3);
  if (ir.is_graph_output(name)) h = sig_mix(h, 4);
  return h;  // a mix is never 0 by more than chance, which the audit would meet
}

// Normally compares just the names listed since the last call. After touch_all it goes over the
// signed names, and an audit does so too, throwing where an unlisted name differs.
void SweepMemo::after_rebuild(const IRGraph& ir, bool audit) {
  auto compare = [&](NameCell& cell) {
    const uint64_t now = name_sig(ir, *cell.name);
    if (now == cell.sig) return false;
    // Needed although touch_name has raised the count before: a touch makes it 5, a record put
    // later in the sweep stores 5 from the old tables, and the 6 set here ends that record.
    ++cell.gen;
    cell.sig = now;
    return true;
  };
  const bool whole = checked_epoch_ != epoch_;
  if (whole || audit) {
    for (NameCell* cell : signed_) {
      if (cell->sig == 0 && !cell->checked) continue;
      // compare comes first in the condition because it also renews the signature and count, which
      // must happen whether or not the audit may throw.
      if (compare(*cell) && !whole && !cell->checked)
        throw Error(pytext::format("Audit of the fusion pass: the name {} reads otherwise after the rebuild, and no "
                                   "edit reported it",
                                   {pytext::repr(*cell->name)}));
    }
  } else {
    for (NameCell* cell : check_) compare(*cell);
  }
  for (NameCell* cell : check_) cell->checked = false;
  check_.clear();
  checked_epoch_ = epoch_;
}

// Touches the nodes whose mark came or went since the last call: with {a, b} before and {b, c}
// now, a and c are touched and b is not.
void SweepMemo::swap_marks(const IRGraph& ir) {
  auto diff = [&](std::unordered_set<std::string>& seen, const std::vector<std::string>& now) {
    std::unordered_set<std::string> next(now.begin(), now.end());
    auto touch_named = [&](const std::string& n) {
      const ReadPause pause;
      const int64_t at = ir.index(n);
      // A name no node of the list has is one no visit reads: a node placed under it later
      // is touched by its placement.
      if (at >= 0 && at < ir.node->size() && ir.node->Get(static_cast<int>(at)).name() == n)
        touch_address(&ir.node->Get(static_cast<int>(at)));
    };
    for (const std::string& n : seen)
      if (!next.count(n)) touch_named(n);
    for (const std::string& n : next)
      if (!seen.count(n)) touch_named(n);
    seen = std::move(next);
  };
  diff(swap_up_, ir.node_swap_up);
  diff(ban_swap_up_, ir.node_ban_swap_up);
}

// A cheap fingerprint for the audit in check_order. It counts inputs, outputs and attributes
// without reading them, so an input renamed in place leaves it unchanged.
uint64_t SweepMemo::form_of(const NodeProto& n) {
  const std::hash<std::string> h;
  uint64_t f = sig_mix(0, h(n.name()));
  f = sig_mix(f, h(n.op_type()));
  f = sig_mix(f, h(n.domain()));
  f = sig_mix(f, static_cast<uint64_t>(n.input_size()));
  f = sig_mix(f, static_cast<uint64_t>(n.output_size()));
  return sig_mix(f, static_cast<uint64_t>(n.attribute_size()));
}

// Compares the list with the one note_order took. Nodes removed or added need nothing here, but
// noted nodes that changed places end all records. Noted addresses are compared and never
// followed, as their nodes may be gone.
void SweepMemo::check_order(const google::protobuf::RepeatedPtrField<NodeProto>& list, bool audit) {
  // The nodes kept stand in their noted order where the list is the noted one without some.
  size_t j = 0;
  bool sub = true;
  for (const NodeProto& n : list) {
    while (j < noted_.size() && noted_[j] != &n) ++j;
    if (j == noted_.size()) {
      sub = false;
      break;
    }
    ++j;
  }
  // A node the noted list lacks, or one out of place: the places of the noted ones decide.
  auto out_of_order = [&] {
    std::unordered_map<const NodeProto*, int> at;
    at.reserve(noted_.size());
    for (size_t i = 0; i < noted_.size(); ++i) at.emplace(noted_[i], static_cast<int>(i));
    int last = -1;
    for (const NodeProto& n : list)
      if (auto it = at.find(&n); it != at.end()) {
        // With A, B, C noted, the list A, X, C gives places 0 and 2 and is in order, X being
        // skipped; C, A gives 2 and then 0 and is not.
        if (it->second < last) return true;
        last = it->second;
      }
    return false;
  };
  if (!sub && out_of_order()) touch_all();
  if (audit && sub && out_of_order())
    throw Error("Audit of the fusion pass: the walk beside the noted list found the kept nodes in order, their places "
                "do not");
  // A changed form is accepted where the node's counter has moved since note_order, for then the
  // edit was reported. Without an audit at that time order_ is empty and nothing is found.
  if (audit)
    for (const NodeProto& n : list)
      if (auto it = order_.find(&n); it != order_.end() && form_of(n) != it->second.form && *it->second.cell == it->second.gen)
        throw Error(pytext::format("Audit of the fusion pass: the node {} ({}) was written between two sweeps, and no "
                                   "edit reported it",
                                   {pytext::repr(n.name()), n.op_type()}));
  noted_.clear();
  order_.clear();
}

void SweepMemo::note_order(const google::protobuf::RepeatedPtrField<NodeProto>& list, bool audit) {
  noted_.clear();
  noted_.reserve(static_cast<size_t>(list.size()));
  for (const NodeProto& n : list) noted_.push_back(&n);
  order_.clear();
  if (!audit) return;
  order_.reserve(static_cast<size_t>(list.size()));
  for (const NodeProto& node : list) {
    const NodeProto* n = &node;
    const uint32_t* cell = node_cell(n);
    order_.emplace(n, Kept{form_of(*n), cell, *cell});
  }
}

void WriteAudit::names_of(const IRGraph& ir, std::unordered_map<std::string, std::string>& out) {
  const onnx::GraphProto& g = ir.model.graph();
  // A name may stand in a list twice: its entries go in one after the other.
  auto entries = [&](char tag, const auto& list) {
    for (const auto& m : list) {
      // The tag in front keeps the kinds apart, so a name that is both graph input and initializer
      // has two entries.
      std::string& at = out[tag + m.name()];
      at += m.SerializeAsString();
      at += '|';
    }
  };
  entries('v', g.value_info());
  entries('i', g.input());
  entries('o', g.output());
  entries('c', g.initializer());
  if (ir.initializer_dat)
    for (const auto& [name, t] : *ir.initializer_dat) {
      std::string& at = out['d' + name];
      // Type and dimensions go before the raw bytes, so a change of shape alone shows: type number
      // 1 with shape (2, 3) starts with "1,2,3:".
      at = std::to_string(static_cast<int>(t.dtype()));
      for (int64_t d : t.shape()) at += ',' + std::to_string(d);
      at += ':';
      at.append(reinterpret_cast<const char*>(t.bytes()), t.nbytes());
    }
}

void WriteAudit::take(const IRGraph& ir) {
  const ReadPause pause;
  nodes_.clear();
  names_.clear();
  for (const NodeProto& n : ir.model.graph().node()) nodes_[&n] = n.SerializeAsString();
  names_of(ir, names_);
  taken_ = true;
}

// Throws at the first difference whose node or name is not in `heard`; does nothing before the
// first take. The snapshot is not renewed here, so a later check compares with the same state
// until take runs again.
void WriteAudit::check(const IRGraph& ir, const SweepMemo::Heard& heard, const std::string& between) const {
  if (!taken_ || heard.all) return;
  const ReadPause pause;
  auto fail = [&](const std::string& what) {
    throw Error(pytext::format("Audit of the fusion pass: {} since the last check, and no edit reported it ({})",
                               {what, between}));
  };
  std::unordered_set<const NodeProto*> now;
  for (const NodeProto& n : ir.model.graph().node()) {
    now.insert(&n);
    if (heard.nodes.count(&n)) continue;
    auto it = nodes_.find(&n);
    if (it == nodes_.end())
      fail(pytext::format("the node {} came into the list", {pytext::repr(n.name())}));
    else if (it->second != n.SerializeAsString())
      fail(pytext::format("the node {} ({}) changed", {pytext::repr(n.name()), n.op_type()}));
  }
  for (const auto& [n, bytes] : nodes_)
    if (!now.count(n) && !heard.nodes.count(n)) {
      // The node itself may be freed, so its name is read back from the bytes kept.
      NodeProto was;
      was.ParseFromString(bytes);
      fail(pytext::format("the node {} left the list", {pytext::repr(was.name())}));
    }
  std::unordered_map<std::string, std::string> names;
  names_of(ir, names);
  static const char* const kinds[] = {"value info", "graph input", "graph output", "initializer", "values"};
  // The letters stand in the order of `kinds`: 'o' is at position 2, "graph output". A new tag in
  // names_of needs an entry in both.
  auto kind = [](char tag) { return kinds[std::string_view("viocd").find(tag)]; };
  for (const auto& [key, bytes] : names) {
    // Reports carry the bare name, so the tag is cut off, and one report of a name covers its
    // entries of all kinds.
    if (heard.names.count(key.substr(1))) continue;
    auto it = names_.find(key);
    if (it == names_.end() || it->second != bytes)
      fail(pytext::format("the {} of {} {}", {kind(key[0]), pytext::repr(key.substr(1)),
                                               it == names_.end() ? "came" : "changed"}));
  }
  for (const auto& [key, bytes] : names_)
    if (!names.count(key) && !heard.names.count(key.substr(1)))
      fail(pytext::format("the {} of {} went", {kind(key[0]), pytext::repr(key.substr(1))}));
}

}  // namespace vexo
