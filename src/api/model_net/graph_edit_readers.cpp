// The index of tensor readers a fusion pass keeps (see graph_edit_readers.h).
//
// What it holds may over-state, never under-state: `readers` lists, for each name, every
// node of the list that read it when last indexed, and nodes that no longer do; `writers`
// the same for the nodes' outputs; `holders` every node with a graph attribute. A query checks each candidate that is still in the list
// (`live`) against what it reads now, so only the nodes written since their last indexing
// need a direct look: those the current firing holds.
//
// Pointers are only read while they are in `live`. Every node the list lost since the last
// rebuild is kept alive by the graph (removed_nodes) until that rebuild, which empties the
// index, so a pointer the index holds is never one whose memory went to another node unseen.
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/read_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/model_net/graph_norm_util.h"
#include "common/error.h"
#include "common/pointer_set.h"
#include "common/pytext.h"
#include "common/view_table.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool fuse_audit_on = false;

bool lists(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool reads_subgraph(const NodeProto& n) {
  for (const auto& a : n.attribute())
    if (a.has_g() || a.graphs_size() > 0) return true;
  return false;
}

}  // namespace

// Held by the index (a class the header names), so outside the file's unnamed namespace.
namespace reader_store {

// The reader lists by name, made again after every rebuild of the pass: the names are copied
// into blocks the index keeps, looked up in one flat table, and each name's list is one of a
// row of lists that keep their room, so a build after the first allocates next to nothing.
// The copies are the index's own: a node's inputs change under it while it stands.
class ReaderLists {
 public:
  using List = std::vector<const NodeProto*>;

  // The list of `name`, made empty when the name is new, and where its walk starts (see
  // find_from).
  List& of(const std::string& name, size_t& head) {
    if (const uint32_t* id = ids_.find(name)) {
      head = heads_[*id];
      return lists_[*id];
    }
    const uint32_t id = static_cast<uint32_t>(used_++);
    ids_.try_emplace(keep(name), id);
    if (id == lists_.size()) {
      lists_.emplace_back();
      heads_.push_back(0);
    }
    head = 0;
    return lists_[id];
  }
  const List* find(const std::string& name) const {
    const uint32_t* id = ids_.find(name);
    return id ? &lists_[*id] : nullptr;
  }
  // The list of `name` with the number of its leading entries known to be stale (nodes that
  // left the list or no longer hold the name), which a walk may pass over; `head` is the
  // walker's to move on. nullptr when the name has no list.
  List* find_from(const std::string& name, size_t*& head) {
    const uint32_t* id = ids_.find(name);
    if (!id) return nullptr;
    head = &heads_[*id];
    return &lists_[*id];
  }
  void reserve(size_t names) { ids_.reserve(names); }
  void clear() {
    for (size_t i = 0; i < used_; ++i) {
      lists_[i].clear();
      heads_[i] = 0;
    }
    used_ = 0;
    ids_.clear();
    block_ = 0;
    block_used_ = 0;
    long_names_.clear();
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;

  // A copy of `name` that stays where it is until the lists are cleared.
  std::string_view keep(std::string_view name) {
    if (name.size() > kBlock) return long_names_.emplace_back(name);
    if (blocks_.empty() || block_used_ + name.size() > kBlock) {
      if (!blocks_.empty()) ++block_;
      if (block_ == blocks_.size()) blocks_.push_back(std::make_unique<char[]>(kBlock));
      block_used_ = 0;
    }
    char* at = blocks_[block_].get() + block_used_;
    std::memcpy(at, name.data(), name.size());
    block_used_ += name.size();
    return {at, name.size()};
  }

  ViewTable<uint32_t> ids_;
  std::vector<List> lists_;
  std::vector<size_t> heads_;  // per list, as find_from hands it out
  size_t used_ = 0;  // the lists of this build: lists_[0, used_)
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_ = 0, block_used_ = 0;  // the block being filled, and how far
  std::deque<std::string> long_names_;
};

}  // namespace reader_store

// Appends all of `n` a rule may write in place to `out`, field by field; false where it holds
// what is not copied so (a tensor, a graph or a type in an attribute, metadata or device
// entries), which then counts as written whenever asked.
static bool node_form(const NodeProto& n, std::string& out) {
  if (n.metadata_props_size() > 0 || n.device_configurations_size() > 0) return false;
  auto raw = [&](const void* p, size_t size) { out.append(static_cast<const char*>(p), size); };
  auto num = [&](uint64_t v) { raw(&v, sizeof v); };
  auto str = [&](const std::string& v) {
    num(v.size());
    out.append(v);
  };
  num(static_cast<uint64_t>(n.input_size()));
  for (const std::string& v : n.input()) str(v);
  num(static_cast<uint64_t>(n.output_size()));
  for (const std::string& v : n.output()) str(v);
  str(n.name());
  str(n.op_type());
  str(n.domain());
  str(n.overload());
  str(n.doc_string());
  num(static_cast<uint64_t>(n.attribute_size()));
  for (const auto& a : n.attribute()) {
    if (a.has_t() || a.tensors_size() > 0 || a.has_g() || a.graphs_size() > 0 || a.has_sparse_tensor() ||
        a.sparse_tensors_size() > 0 || a.has_tp() || a.type_protos_size() > 0)
      return false;
    str(a.name());
    str(a.ref_attr_name());
    str(a.doc_string());
    num((a.has_type() ? 1u : 0u) | (a.has_f() ? 2u : 0u) | (a.has_i() ? 4u : 0u) | (a.has_s() ? 8u : 0u));
    num(static_cast<uint64_t>(a.type()));
    const float f = a.f();
    raw(&f, sizeof f);
    num(static_cast<uint64_t>(a.i()));
    str(a.s());
    num(static_cast<uint64_t>(a.floats_size()));
    if (a.floats_size() > 0) raw(a.floats().data(), sizeof(float) * static_cast<size_t>(a.floats_size()));
    num(static_cast<uint64_t>(a.ints_size()));
    if (a.ints_size() > 0) raw(a.ints().data(), sizeof(int64_t) * static_cast<size_t>(a.ints_size()));
    num(static_cast<uint64_t>(a.strings_size()));
    for (const std::string& v : a.strings()) str(v);
  }
  return true;
}

// The counts behind readers_alike (see graph_edit_readers.h). A touched node is only noted:
// its old counts go and its key is taken again at the next question, when the graph stands
// between two edits. Only nodes of the list are read then (the graph keeps every node the
// list lost alive until the rebuild that empties the memo); a touched node outside the list
// (a rule's own, or one in a branch, which an edit may replace) is not read: the list's nodes
// that hold graphs are keyed again instead.
class AlikeMemo {
 public:
  // Whether no key read a quantisation entry and none can have changed under one: no key
  // was taken over a table that holds entries, and the table holds none now.
  bool reads_no_entries() const { return !read_entries_ && (!tab_ || tab_->empty()); }
  // A node a firing holds, which its rule may have written in place, where no key reads a
  // table entry: its key goes only if the node is no longer as it was keyed (most tries
  // write nothing, and taking the anchor's key again at each made every question of a
  // parallel-node rule key it anew). One without a key is left: `reads_as_before` says it
  // reads what it did before the firing, so no count it should join was made since.
  void touch_held(const NodeProto& n, bool reads_as_before) {
    if (nodes_.empty()) return;
    auto it = nodes_.find(&n);
    if (it == nodes_.end()) {
      if (!reads_as_before) dirty_.push_back(&n);
      return;
    }
    form_now_.clear();
    if (!it->second.plain || !node_form(n, form_now_) || form_now_ != it->second.form) {
      dirty_.push_back(&n);
    } else if (fuse_audit_on && key_ && ir_of_ && std::find(dirty_.begin(), dirty_.end(), &n) == dirty_.end() &&
               key_(*ir_of_, n, tab_) != it->second.key) {
      // A node waiting to be keyed again (a name it reads was written) may have another key.
      throw Error(pytext::format("Audit of the fusion pass: the node {} is as it was when its key for the readers "
                                 "alike was taken, but its key is not",
                                 {pytext::repr(n.name())}));
    }
  }
  // A touched node may have written the quantisation entries of what it reads and writes:
  // the writers of those names are keyed again too.
  void touch(const NodeProto& n) {
    if (nodes_.empty()) return;
    dirty_.push_back(&n);
    touch_names_of(n);
  }
  void removed(const NodeProto& n) {
    if (nodes_.empty()) return;
    gone_.insert(&n);
    dirty_.push_back(&n);
    touch_names_of(n);
  }
  // A node that read or wrote `name` was touched: the keys that read its quantisation entry go.
  void touch_quant(const std::string& name) {
    if (by_output_.empty()) return;
    if (auto it = by_output_.find(name); it != by_output_.end()) take_dirty(it->second);
  }
  void placed(const NodeProto& n) {
    gone_.erase(&n);
    touch(n);
  }
  void touch_name(const std::string& name) {
    if (auto it = by_name_.find(name); it != by_name_.end()) take_dirty(it->second);
  }
  void clear() {
    key_ = nullptr;
    tab_ = nullptr;
    read_entries_ = false;
    ir_of_ = nullptr;
    nodes_.clear();
    counts_.clear();
    by_name_.clear();
    by_output_.clear();
    dirty_.clear();
    gone_.clear();
  }

  // `live`: whether a node is one of the list's.
  template <class Live>
  size_t alike(IRGraph& ir, const std::string& name, const NodeProto& node, AlikeKey key, uint64_t want,
               const QuantTab* tab, const Live& live, const std::vector<const NodeProto*>& holders) {
    if (key != key_ || tab != tab_) {
      clear();
      key_ = key;
      tab_ = tab;
    }
    settle(ir, live, holders);
    auto built = counts_.find(name);
    if (built == counts_.end()) {
      built = counts_.try_emplace(name).first;
      for (NodeProto* r : ir.next_nodes(name)) {
        Entry& e = entry_of(ir, *r);
        if (std::find(e.counted.begin(), e.counted.end(), name) != e.counted.end()) continue;
        ++built->second[e.key];
        e.counted.push_back(name);
      }
    }
    const Entry& own = entry_of(ir, node);
    auto c = built->second.find(want);
    size_t n = c == built->second.end() ? 0 : c->second;
    if (n > 0 && own.key == want && std::find(own.counted.begin(), own.counted.end(), name) != own.counted.end()) --n;
    return n;
  }

 private:
  struct Entry {
    uint64_t key = 0;
    std::vector<std::string> counted;  // the tensors it is counted under
    // The node as it was keyed (node_form), where `plain`.
    bool plain = false;
    std::string form;
  };

  Entry& entry_of(IRGraph& ir, const NodeProto& n) {
    auto [it, fresh] = nodes_.try_emplace(&n);
    if (fresh) {
      it->second.key = key_(ir, n, tab_);
      it->second.plain = node_form(n, it->second.form);
      ir_of_ = &ir;
      if (tab_ && !tab_->empty()) read_entries_ = true;
      // A key may read the shapes of what the node writes as well as of what it reads, and
      // the quantisation entries of what it writes.
      for (const std::string& in : n.input()) by_name_[in].push_back(&n);
      for (const std::string& out : n.output()) {
        by_name_[out].push_back(&n);
        by_output_[out].push_back(&n);
      }
    }
    return it->second;
  }

  void drop(const NodeProto* n) {
    auto it = nodes_.find(n);
    if (it == nodes_.end()) return;
    for (const std::string& t : it->second.counted)
      if (auto c = counts_.find(t); c != counts_.end())
        if (auto k = c->second.find(it->second.key); k != c->second.end() && k->second > 0) --k->second;
    nodes_.erase(it);
  }

  template <class Live>
  void settle(IRGraph& ir, const Live& live, const std::vector<const NodeProto*>& holders) {
    if (dirty_.empty()) return;
    std::vector<const NodeProto*> todo = std::move(dirty_);
    dirty_.clear();
    std::unordered_set<const NodeProto*> seen;
    bool outside = false;
    for (size_t t = 0; t < todo.size(); ++t) {
      const NodeProto* n = todo[t];
      if (!seen.insert(n).second) continue;
      drop(n);
      if (gone_.count(n)) continue;
      if (!live(n)) {
        // A node outside the list counts under nothing: a rule's own, or one inside a branch
        // or body, whose holder's key may read it. The holders are keyed again.
        if (!outside) todo.insert(todo.end(), holders.begin(), holders.end());
        outside = true;
        continue;
      }
      // Counted again under what it reads now, where that is counted.
      for (const std::string& in : n->input()) {
        auto c = counts_.find(in);
        if (c == counts_.end()) continue;
        Entry& e = entry_of(ir, *n);
        if (std::find(e.counted.begin(), e.counted.end(), in) != e.counted.end()) continue;
        ++c->second[e.key];
        e.counted.push_back(in);
      }
    }
  }

  // The nodes of a list by name all lose their keys at the next settle, and one keyed again
  // then is listed anew, so the list starts empty. Kept, it would hold every node ever keyed
  // under the name, and a constant thousands of nodes read, rewritten at each firing, would
  // send them all to be looked at again each time.
  void take_dirty(std::vector<const NodeProto*>& listed) {
    dirty_.insert(dirty_.end(), listed.begin(), listed.end());
    listed.clear();
  }

  void touch_names_of(const NodeProto& n) {
    for (const std::string& in : n.input()) touch_quant(in);
    for (const std::string& out : n.output()) touch_quant(out);
  }

  AlikeKey key_ = nullptr;
  const QuantTab* tab_ = nullptr;
  bool read_entries_ = false;
  IRGraph* ir_of_ = nullptr;  // the graph the keys were taken on, for the audit's fresh key
  std::string form_now_;
  std::unordered_map<const NodeProto*, Entry> nodes_;
  std::unordered_map<std::string, std::unordered_map<uint64_t, size_t>> counts_;
  std::unordered_map<std::string, std::vector<const NodeProto*>> by_name_;
  std::unordered_map<std::string, std::vector<const NodeProto*>> by_output_;  // the keyed nodes writing each name
  std::vector<const NodeProto*> dirty_;
  std::unordered_set<const NodeProto*> gone_;
};

// The memos of one kind, one for each shape set a question came under and one for none: a
// walk or a key under a set reads that set's constants and shapes. An edit, a written name
// and a rebuild reach them all.
template <class Memo>
class PerSetMemo {
 public:
  Memo& at(const std::optional<int64_t>& set) { return set ? sets_[*set] : plain_; }
  template <class F>
  void each(const F& f) {
    f(plain_);
    for (auto& [k, m] : sets_) f(m);
  }
  void drop_sets() { sets_.clear(); }

 private:
  Memo plain_;
  std::map<int64_t, Memo> sets_;
};

class ReaderIndex {
 public:
  explicit ReaderIndex(IRGraph& ir) : ir(ir) {}

  // What the audit compares of a node: its inputs, its outputs (the writers' lists follow
  // them as the readers' follow the inputs) and its graph attributes (a branch or a body
  // reads names of the outer graph).
  struct AuditedReads {
    std::string name;
    std::vector<std::string> inputs, outputs;
    std::string graphs;
  };
  static AuditedReads audited_reads(const NodeProto& n) {
    AuditedReads r{n.name(), {n.input().begin(), n.input().end()}, {n.output().begin(), n.output().end()}, {}};
    for (const auto& a : n.attribute())
      if (a.has_g() || a.graphs_size() > 0) r.graphs += a.SerializeAsString();
    return r;
  }

  IRGraph& ir;
  // A pass on the same graph run from inside this one: its firings are not this one's.
  int suspended = 0;

  bool built = false;
  reader_store::ReaderLists readers, writers;
  PerSetMemo<WalkMemo> memos;
  PerSetMemo<AlikeMemo> alikes;

  // What was decided through the node goes from every memo; `how` tells the alike memos.
  void memos_forget_node(const NodeProto& n, void (AlikeMemo::*how)(const NodeProto&) = &AlikeMemo::touch) {
    memos.each([&](WalkMemo& m) { m.forget_node(n); });
    alikes.each([&](AlikeMemo& m) { (m.*how)(n); });
  }
  void memos_clear() {
    memos.each([](WalkMemo& m) { m.clear(); });
    alikes.each([](AlikeMemo& m) { m.clear(); });
  }
  PointerSet<NodeProto> live;
  std::vector<const NodeProto*> holders;

  bool firing = false;
  std::string rule;
  std::vector<NodeProto*> held;
  // The held nodes past the matched ones by the names they read, and those holding a graph,
  // as positions in `held`: made once the firing holds many or wide ones, so that a query of
  // the readers of a name looks at the few that read it instead of at every one (a firing of
  // thousands of edits asks as often). A node is indexed as it stands at the first query after it was
  // held, which is after the write that held it; the matched nodes, which the rule writes in
  // place, are always looked at. Dropped where `held` loses entries or the list is rebuilt.
  struct HeldReads {
    size_t upto = 0;
    std::unordered_map<std::string, std::vector<uint32_t>> by_name;
    // The same for the names they write: the registration of a firing's new nodes asks the
    // writer of each name they read.
    std::unordered_map<std::string, std::vector<uint32_t>> by_output;
    std::vector<uint32_t> graphs;
  };
  std::unique_ptr<HeldReads> held_reads;
  static constexpr size_t kHeldIndexed = 32;
  // The index over `held`, brought up to its end; null while the walk is as cheap (the count
  // stops at the bound, so a short walk costs no more than one).
  HeldReads* held_index() {
    const size_t m = std::min(n_matched, held.size());
    if (!held_reads) {
      // Many nodes, or one that reads many names (a wide Concat the rule placed anew).
      size_t reads = 0;
      for (size_t i = m; i < held.size() && reads < kHeldIndexed; ++i)
        reads += 1 + (live.count(held[i]) ? static_cast<size_t>(held[i]->input_size()) : 0);
      if (reads < kHeldIndexed) return nullptr;
      held_reads = std::make_unique<HeldReads>();
      held_reads->upto = m;
    }
    HeldReads& h = *held_reads;
    for (; h.upto < held.size(); ++h.upto) {
      const NodeProto* n = held[h.upto];
      if (!live.count(n)) continue;  // gone: only a rebuild, which drops this, lets it back unheld
      const auto at = static_cast<uint32_t>(h.upto);
      for (const std::string& in : n->input()) {
        std::vector<uint32_t>& v = h.by_name[in];
        if (v.empty() || v.back() != at) v.push_back(at);
      }
      for (const std::string& out : n->output()) {
        std::vector<uint32_t>& v = h.by_output[out];
        if (v.empty() || v.back() != at) v.push_back(at);
      }
      if (n->attribute_size() > 0 && reads_subgraph(*n)) h.graphs.push_back(at);
    }
    return &h;
  }
  // Visits the held nodes that may read `name` (or hold a graph), in the order of `held`,
  // until `visit` returns true; false if none did. The audit checks that no other live held
  // node reads it.
  template <class Visit>
  bool each_held_reader(HeldReads& h, const std::string& name, const Visit& visit) const {
    static const std::vector<uint32_t> kNone;
    auto it = h.by_name.find(name);
    const std::vector<uint32_t>& named = it == h.by_name.end() ? kNone : it->second;
    if (fuse_audit_on) {
      // A node rewired again is held once more, later: that place stands for what it reads now.
      std::unordered_map<const NodeProto*, size_t> last;
      for (size_t i = std::min(n_matched, held.size()); i < held.size(); ++i) last[held[i]] = i;
      for (size_t i = std::min(n_matched, held.size()); i < held.size(); ++i) {
        const NodeProto* n = held[i];
        if (last[n] != i) continue;
        if (!live.count(n) || !(lists(n->input(), name) || (n->attribute_size() > 0 && reads_subgraph(*n)))) continue;
        const auto at = static_cast<uint32_t>(i);
        if (!std::binary_search(named.begin(), named.end(), at) &&
            !std::binary_search(h.graphs.begin(), h.graphs.end(), at))
          throw Error(pytext::format("Audit of the fusion pass: in the firing of the rule {}, the held node {} reads "
                                     "{}, but the index of the held nodes does not say so",
                                     {pytext::repr(rule), pytext::repr(n->name()), pytext::repr(name)}));
      }
    }
    size_t a = 0, b = 0;
    while (a < named.size() || b < h.graphs.size()) {
      uint32_t k = UINT32_MAX;
      if (a < named.size()) k = std::min(k, named[a]);
      if (b < h.graphs.size()) k = std::min(k, h.graphs[b]);
      if (a < named.size() && named[a] == k) ++a;
      if (b < h.graphs.size() && h.graphs[b] == k) ++b;
      if (visit(held[k])) return true;
    }
    return false;
  }
  // The builds of the index so far, and the matched nodes' inputs as the firing began (the
  // first `n_matched` of `held`; node i's inputs, each after its length, then kOutputs and
  // its outputs the same way, at starts[i] ..
  // starts[i + 1] of `start_names`), kept when the index stood then: most tries decline
  // without writing a node, and a matched node that reads what it read when the firing began
  // is indexed under it already.
  size_t builds = 0;
  size_t start_builds = 0;
  bool start_built = false;
  bool start_holder = false;  // a matched node held a graph when the firing began
  size_t n_matched = 0;
  std::vector<size_t> starts;
  std::string start_names;
  // The audit's picture of the list when the firing began, and what the graph's edits did since.
  std::unordered_map<const NodeProto*, AuditedReads> before;
  std::unordered_set<const NodeProto*> placed, removed;

  // The names that may have lost a reader or a writer since names_left_since_asked last
  // answered: what each node written since read and wrote before its first write. A
  // rebuild, a node holding a graph written, or an inner pass on the graph leaves the
  // record unable to tell (`left_all`), as at the pass's start.
  bool left_all = true;
  bool asked_in_firing = false;
  std::unordered_set<std::string> left_reads, left_writes;

  // The nodes written, placed, removed or let go of since touched_since_asked last
  // answered, repeats kept, and the names whose constants or shapes were written;
  // `touched_all` where the record cannot tell (see the header).
  bool touched_all = true;
  std::vector<const NodeProto*> touched;
  std::vector<std::string> touched_names;
  void touch_all() {
    touched_all = true;
    touched.clear();
    touched_names.clear();
  }
  void touch(const NodeProto& n) {
    if (!touched_all) touched.push_back(&n);
  }
  // The graph's placements and removals in the current firing.
  size_t firing_edits = 0;

  void leave_all() {
    left_all = true;
    left_reads.clear();
    left_writes.clear();
  }
  // `n` is about to change or leave the list.
  void leave(const NodeProto& n) {
    if (left_all) return;
    if (n.attribute_size() > 0 && reads_subgraph(n)) return leave_all();
    for (const std::string& in : n.input())
      if (!in.empty()) left_reads.insert(in);
    for (const std::string& out : n.output())
      if (!out.empty()) left_writes.insert(out);
  }
  // The matched nodes that changed since the firing began leave what they read and wrote then.
  void leave_matched() {
    if (left_all) return;
    if (start_holder) return leave_all();
    for (size_t i = 0; i < n_matched; ++i) {
      if (reads_as_at_start(i, *held[i])) continue;
      std::string_view rec(start_names.data() + starts[i], starts[i + 1] - starts[i]);
      bool outputs = false;
      while (rec.size() >= sizeof(uint32_t)) {
        uint32_t size = 0;
        std::memcpy(&size, rec.data(), sizeof size);
        rec.remove_prefix(sizeof size);
        if (size == kOutputs) {
          outputs = true;
          continue;
        }
        std::string name(rec.substr(0, size));
        rec.remove_prefix(size);
        if (!name.empty()) (outputs ? left_writes : left_reads).insert(std::move(name));
      }
    }
  }

  // Each name the i-th matched node read or wrote when the firing began.
  template <class F>
  void each_start_name_of(size_t i, const F& f) const {
    std::string name;
    std::string_view rec(start_names.data() + starts[i], starts[i + 1] - starts[i]);
    while (rec.size() >= sizeof(uint32_t)) {
      uint32_t size = 0;
      std::memcpy(&size, rec.data(), sizeof size);
      rec.remove_prefix(sizeof size);
      if (size == kOutputs) continue;
      name.assign(rec.substr(0, size));
      rec.remove_prefix(size);
      if (!name.empty()) f(name);
    }
  }
  // Each name a matched node read or wrote when the firing began.
  template <class F>
  void each_start_name(const F& f) const {
    for (size_t i = 0; i < n_matched; ++i) each_start_name_of(i, f);
  }

  void clear() {
    built = false;
    held_reads.reset();
    readers.clear();
    writers.clear();
    live.clear();
    holders.clear();
  }

  void build() {
    clear();
    const auto& list = ir.model.graph().node();
    live.reserve(static_cast<size_t>(list.size()));
    readers.reserve(static_cast<size_t>(list.size()) * 2);
    writers.reserve(static_cast<size_t>(list.size()));
    for (const NodeProto& n : list) {
      live.insert(&n);
      add(n);
    }
    built = true;
    ++builds;
  }

  // Indexes the node under what it reads and writes now.
  void add(const NodeProto& n) {
    auto note = [&](reader_store::ReaderLists& lists, const std::string& name) {
      if (name.empty()) return;
      size_t head = 0;
      auto& list = lists.of(name, head);
      // Kept short for a node indexed again after each firing that held it; an entry a walk
      // passed over for good does not count.
      const size_t from = std::max(head, list.size() > 4 ? list.size() - 4 : size_t{0});
      if (std::find(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), &n) == list.end())
        list.push_back(&n);
    };
    for (const std::string& in : n.input()) note(readers, in);
    for (const std::string& out : n.output()) note(writers, out);
    if (n.attribute_size() > 0 && reads_subgraph(n) &&
        std::find(holders.begin(), holders.end(), &n) == holders.end())
      holders.push_back(&n);
  }

  void snapshot() {
    before.clear();
    placed.clear();
    removed.clear();
    for (const NodeProto& n : ir.model.graph().node()) before.emplace(&n, audited_reads(n));
  }

  void audit() const {
    auto fail = [&](const std::string& node, const char* what) {
      throw Error(pytext::format("Audit of the fusion pass: in the firing of the rule {}, the node {} {}",
                                 {pytext::repr(rule), pytext::repr(node), what}));
    };
    const std::unordered_set<const NodeProto*> held_set(held.begin(), held.end());
    std::unordered_set<const NodeProto*> now;
    for (const NodeProto& n : ir.model.graph().node()) {
      now.insert(&n);
      auto it = before.find(&n);
      if (it == before.end()) {
        if (!placed.count(&n)) fail(n.name(), "entered the node list other than through the graph's insertion");
        continue;
      }
      if (held_set.count(&n)) continue;
      const AuditedReads r = audited_reads(n);
      if (r.inputs != it->second.inputs || r.graphs != it->second.graphs)
        fail(n.name(), "changed what it reads, but the firing does not hold it");
      if (r.outputs != it->second.outputs) fail(n.name(), "changed what it writes, but the firing does not hold it");
    }
    for (const auto& [p, r] : before)
      if (!now.count(p) && !removed.count(p)) fail(r.name, "left the node list other than through the graph's removal");
  }

  // Between a node's inputs and its outputs in `start_names`: no name is this long.
  static constexpr uint32_t kOutputs = 0xffffffffu;

  bool tables_unread() {
    bool unread = true;
    alikes.each([&](const AlikeMemo& m) { unread = unread && m.reads_no_entries(); });
    return unread;
  }

  // The alike memos are told of the held nodes, which the rule may have written in place.
  // Where no key reads a table entry, a node keeps a key it is still as it was keyed for,
  // and one keyed for nothing that reads as the firing began (a matched node) stays so.
  void touch_held_alikes() {
    // Under shape sets a key reads the set's shapes and constants too, which the node's own
    // form does not show: there every held node is keyed again.
    if (!tables_unread() || ir.dynamic_diff || ir.dynamic_shapes) {
      alikes.each([&](AlikeMemo& m) {
        for (const NodeProto* n : held) m.touch(*n);
      });
      return;
    }
    for (size_t i = 0; i < held.size(); ++i) {
      const bool as_before = i < n_matched && reads_as_at_start(i, *held[i]);
      alikes.each([&](AlikeMemo& m) { m.touch_held(*held[i], as_before); });
    }
  }

  // Notes the matched nodes' inputs and outputs, once `held` holds them.
  void note_start() {
    n_matched = 0;
    start_built = built;
    start_builds = builds;
    start_holder = false;
    start_names.clear();
    starts.assign(1, 0);
    auto append = [&](uint32_t size, std::string_view name) {
      start_names.append(reinterpret_cast<const char*>(&size), sizeof size);
      start_names.append(name);
    };
    for (const NodeProto* n : held) {
      if (n->attribute_size() > 0 && reads_subgraph(*n)) start_holder = true;
      for (const std::string& in : n->input()) append(static_cast<uint32_t>(in.size()), in);
      append(kOutputs, {});
      for (const std::string& out : n->output()) append(static_cast<uint32_t>(out.size()), out);
      starts.push_back(start_names.size());
    }
    n_matched = held.size();
  }

  // Whether the i-th matched node reads and writes what it did when the firing began, and no
  // graph attribute (which add() would note) is on it.
  bool reads_as_at_start(size_t i, const NodeProto& n) const {
    if (n.attribute_size() > 0 && reads_subgraph(n)) return false;
    std::string_view rec(start_names.data() + starts[i], starts[i + 1] - starts[i]);
    auto next_is = [&](uint32_t want, std::string_view name) {
      uint32_t size = 0;
      if (rec.size() < sizeof size) return false;
      std::memcpy(&size, rec.data(), sizeof size);
      rec.remove_prefix(sizeof size);
      if (size != want || rec.compare(0, name.size(), name) != 0) return false;
      rec.remove_prefix(name.size());
      return true;
    };
    for (const std::string& in : n.input())
      if (!next_is(static_cast<uint32_t>(in.size()), in)) return false;
    if (!next_is(kOutputs, {})) return false;
    for (const std::string& out : n.output())
      if (!next_is(static_cast<uint32_t>(out.size()), out)) return false;
    return rec.empty();
  }

  void end_firing(bool check) {
    if (check && fuse_audit_on) audit();
    if (!asked_in_firing) leave_matched();
    asked_in_firing = false;
    if (tables_unread()) {
      // No key read a table entry: only what the held nodes are now can have changed.
      touch_held_alikes();
      for (const NodeProto* n : held) memos.each([&](WalkMemo& m) { m.forget_node(*n); });
    } else {
      // A matched node rewired in place may have written the entries of what it read before.
      each_start_name([&](const std::string& name) { alikes.each([&](AlikeMemo& m) { m.touch_quant(name); }); });
      for (const NodeProto* n : held) memos_forget_node(*n);
    }
    for (size_t i = 0; i < held.size(); ++i) {
      const NodeProto* n = held[i];
      // A matched node that reads and writes what it did is written by its firing only if it
      // fired, which the pass reports itself. The others' edits reported their names as they
      // wrote; a node placed and dropped within the firing may be gone.
      if (i >= n_matched) {
        report_touched_address(ir, n);
      } else if (!reads_as_at_start(i, *n)) {
        // The rule rewrote it in place: what it read and wrote before is told too (the
        // rebuild's clean-up judges those names by what the record heard).
        each_start_name_of(i, [&](const std::string& name) { report_touched_name(ir, name); });
        report_touched_node(ir, *n);
      }
    }
    // A firing that placed and removed nothing and whose matched nodes read and write what
    // they did leaves those as it found them, as far as the record goes.
    bool kept_reads = check && firing_edits == 0;
    for (size_t i = 0; i < n_matched && kept_reads; ++i) kept_reads = reads_as_at_start(i, *held[i]);
    for (size_t i = 0; i < held.size(); ++i)
      if (!kept_reads || i >= n_matched) touch(*held[i]);
    firing_edits = 0;
    if (built) {
      // The index that stood when the firing began has every matched node under what it read
      // then (a node written since is indexed again), unless it was made again since.
      const size_t unchanged_upto = start_built && builds == start_builds ? n_matched : 0;
      for (size_t i = 0; i < held.size(); ++i) {
        const NodeProto* n = held[i];
        if (i < unchanged_upto && reads_as_at_start(i, *n)) continue;
        if (live.count(n)) add(*n);
      }
    }
    n_matched = 0;
    firing = false;
    held.clear();
    held_reads.reset();
    before.clear();
    placed.clear();
    removed.clear();
  }
};

namespace {

// The indexes of the passes running on this thread, innermost last: a pass runs its rules
// on its own thread, and a graph edited from another thread has no index there.
thread_local std::vector<ReaderIndex*> reader_indexes;

ReaderIndex* reader_index_of(const IRGraph& ir) {
  for (auto it = reader_indexes.rbegin(); it != reader_indexes.rend(); ++it)
    if (&(*it)->ir == &ir) return (*it)->suspended ? nullptr : *it;
  return nullptr;
}

}  // namespace

ReaderScope::ReaderScope(IRGraph& ir) {
  for (ReaderIndex* outer : reader_indexes)
    if (&outer->ir == &ir) ++outer->suspended;
  index_ = std::make_unique<ReaderIndex>(ir);
  reader_indexes.push_back(index_.get());
}

ReaderScope::~ReaderScope() {
  reader_indexes.erase(std::find(reader_indexes.begin(), reader_indexes.end(), index_.get()));
  // An outer pass on the same graph did not see this one's edits: it indexes the list again.
  for (ReaderIndex* outer : reader_indexes)
    if (&outer->ir == &index_->ir) {
      --outer->suspended;
      outer->leave_all();
      outer->touch_all();
      report_touched_all(outer->ir);
      outer->clear();
      outer->memos_clear();
    }
}

FiringScope::FiringScope(IRGraph& ir, IRGraph::NodeSpan matched, const std::string& rule) : index_(reader_index_of(ir)) {
  if (!index_ || index_->firing) {
    index_ = nullptr;
    return;
  }
  index_->firing = true;
  index_->rule = rule;
  index_->held.assign(matched.begin(), matched.end());
  index_->held_reads.reset();
  index_->note_start();
  index_->firing_edits = 0;
  if (fuse_audit_on) index_->snapshot();
}

FiringScope::~FiringScope() {
  if (index_) index_->end_firing(false);
}

void FiringScope::end() {
  ReaderIndex* index = std::exchange(index_, nullptr);
  if (index) index->end_firing(true);
}

std::optional<bool> any_reader(const IRGraph& ir, const std::string& name,
                               const std::function<bool(const NodeProto&)>& reads) {
  // The readers of a name are what touches of it reach; each one offered is read on.
  note_read_name(ir, name);
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return std::nullopt;
  if (!index->built) index->build();
  auto offer = [&](const NodeProto* n) {
    if (!index->live.count(n)) return false;
    note_read_node(ir, n);
    return reads(*n);
  };
  // An open record notes every node offered: there the offers stay as a whole walk makes
  // them, until the record gave up.
  const ReadRecord* rec = read_record_of(ir);
  const bool unnoted = !rec || rec->unrecordable;
  size_t* head = nullptr;
  if (auto* list = index->readers.find_from(name, head)) {
    // The leading entries that left the list or no longer read the name are passed over
    // for good (a write that makes a node read it again indexes the node anew), but for the
    // firing's matched nodes, which the firing's end does not index again when they read
    // what they read as it began: rewrites of the many readers of one shared constant, one
    // after another, would each walk past all those rewired before.
    auto matched_now = [&](const NodeProto* n) {
      const size_t n_matched = std::min(index->n_matched, index->held.size());
      const auto end = index->held.begin() + static_cast<std::ptrdiff_t>(n_matched);
      return index->firing && std::find(index->held.begin(), end, n) != end;
    };
    // Once they are most of the list, their room is taken back.
    if (*head > 16 && *head * 2 > list->size()) {
      list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(*head));
      *head = 0;
    }
    // Where no record notes the offers, a wide node (a Concat asked once per input) is offered
    // without the look along its inputs: the caller looks for the name itself, and the entry
    // merely stays for the next query.
    auto stale = [&](const NodeProto* n) {
      if (!index->live.count(n)) return true;
      if (unnoted && n->input_size() > 16) return false;
      return !lists(n->input(), name) && !matched_now(n);
    };
    bool leading = true;
    for (size_t i = *head; i < list->size(); ++i) {
      const NodeProto* n = (*list)[i];
      if (leading && stale(n)) {
        *head = i + 1;
        continue;
      }
      leading = false;
      if (offer(n)) return true;
    }
  }
  ReaderIndex::HeldReads* h = unnoted ? index->held_index() : nullptr;
  if (h) {
    const size_t n_matched = std::min(index->n_matched, index->held.size());
    for (size_t i = 0; i < n_matched; ++i)
      if (offer(index->held[i])) return true;
    if (index->each_held_reader(*h, name, offer)) return true;
  } else {
    for (const NodeProto* n : index->held)
      if (offer(n)) return true;
  }
  for (const NodeProto* n : index->holders)
    if (offer(n)) return true;
  return false;
}

std::optional<NodeProto*> only_writer(const IRGraph& ir, const std::string& name) {
  note_read_name(ir, name);
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return std::nullopt;
  if (!index->built) index->build();
  const NodeProto* found = nullptr;
  // False at a second node of the list writing `name`.
  auto offer = [&](const NodeProto* n) {
    if (n == found || !index->live.count(n) || !lists(n->output(), name)) return true;
    if (found) return false;
    found = n;
    return true;
  };
  if (const auto* list = index->writers.find(name))
    for (const NodeProto* n : *list)
      if (!offer(n)) return std::nullopt;
  if (ReaderIndex::HeldReads* h = index->held_index()) {
    const size_t n_matched = std::min(index->n_matched, index->held.size());
    for (size_t i = 0; i < n_matched; ++i)
      if (!offer(index->held[i])) return std::nullopt;
    auto it = h->by_output.find(name);
    if (fuse_audit_on) {
      // A node rewired again is held once more, later: that place stands for what it writes now.
      std::unordered_map<const NodeProto*, size_t> last;
      for (size_t i = n_matched; i < index->held.size(); ++i) last[index->held[i]] = i;
      for (size_t i = n_matched; i < index->held.size(); ++i) {
        const NodeProto* n = index->held[i];
        if (last[n] != i || !index->live.count(n) || !lists(n->output(), name)) continue;
        const auto at = static_cast<uint32_t>(i);
        if (it == h->by_output.end() || !std::binary_search(it->second.begin(), it->second.end(), at))
          throw Error(pytext::format("Audit of the fusion pass: in the firing of the rule {}, the held node {} writes "
                                     "{}, but the index of the held nodes does not say so",
                                     {pytext::repr(index->rule), pytext::repr(n->name()), pytext::repr(name)}));
      }
    }
    if (it != h->by_output.end())
      for (uint32_t k : it->second)
        if (!offer(index->held[k])) return std::nullopt;
  } else {
    for (const NodeProto* n : index->held)
      if (!offer(n)) return std::nullopt;
  }
  note_read_node(ir, found);
  return const_cast<NodeProto*>(found);
}

std::vector<std::optional<NodeProto*>> only_writers(const IRGraph& ir, const std::vector<std::string>& names) {
  note_unrecordable_read();  // asked by the pass's own checks, not by tries
  std::vector<std::optional<NodeProto*>> out(names.size());
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return out;
  if (index->built && index->held.size() <= 16) {
    for (size_t i = 0; i < names.size(); ++i) out[i] = only_writer(ir, names[i]);
    return out;
  }
  if (!index->built) index->build();
  // The held nodes of the list by the names they write.
  std::unordered_map<std::string_view, std::vector<const NodeProto*>> held_writes;
  for (const NodeProto* n : index->held)
    if (index->live.count(n))
      for (const std::string& o : n->output()) held_writes[o].push_back(n);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const NodeProto* found = nullptr;
    bool several = false;
    auto offer = [&](const NodeProto* n) {
      if (n == found) return;
      if (found) several = true;
      found = n;
    };
    if (const auto* list = index->writers.find(name))
      for (const NodeProto* n : *list)
        if (!several && index->live.count(n) && lists(n->output(), name)) offer(n);
    if (auto it = held_writes.find(name); it != held_writes.end())
      for (const NodeProto* n : it->second)
        if (!several) offer(n);
    out[i] = several ? std::nullopt : std::optional<NodeProto*>(const_cast<NodeProto*>(found));
    if (fuse_audit_on && out[i] != only_writer(ir, name))
      throw Error(pytext::format("Audit of the fusion pass: the writers of {} asked together differ from those "
                                 "asked alone",
                                 {pytext::repr(name)}));
  }
  return out;
}

std::vector<NodeProto*> readers_of(IRGraph& ir, const std::string& name) {
  std::vector<NodeProto*> out;
  auto take = [&](const NodeProto& n) {
    if (lists(n.input(), name) && std::find(out.begin(), out.end(), &n) == out.end())
      out.push_back(const_cast<NodeProto*>(&n));
    return false;  // every reader is offered only while the search goes on
  };
  if (any_reader(ir, name, take)) return out;
  note_unrecordable_read();  // a scan of the list
  for (NodeProto& n : *ir.model.mutable_graph()->mutable_node())
    if (lists(n.input(), name)) out.push_back(&n);
  return out;
}

namespace {

// Calls `visit` with each node of the list that holds a graph (from the index's list of them
// where the pass keeps one), until it returns false.
template <class Visit>
void for_holders(const IRGraph& ir, const Visit& visit) {
  ReaderIndex* index = reader_index_of(ir);
  if (index) {
    if (!index->built) index->build();
    // The index may list a node twice or one that left the list; the walk goes by the list's
    // order so that callers see the nodes as a scan would give them.
    std::vector<std::pair<int64_t, const NodeProto*>> at;
    for (const NodeProto* n : index->holders)
      if (index->live.count(n) && n->attribute_size() > 0 && reads_subgraph(*n)) at.emplace_back(ir.index(*n), n);
    auto take = [&](const NodeProto* n) {
      if (index->live.count(n) && n->attribute_size() > 0 && reads_subgraph(*n)) at.emplace_back(ir.index(*n), n);
    };
    if (ReaderIndex::HeldReads* h = index->held_index()) {
      const size_t n_matched = std::min(index->n_matched, index->held.size());
      for (size_t i = 0; i < n_matched; ++i) take(index->held[i]);
      for (const uint32_t i : h->graphs) take(index->held[i]);
      if (fuse_audit_on)
        for (size_t i = n_matched; i < index->held.size(); ++i) {
          const NodeProto* n = index->held[i];
          if (index->live.count(n) && n->attribute_size() > 0 && reads_subgraph(*n) &&
              !std::binary_search(h->graphs.begin(), h->graphs.end(), static_cast<uint32_t>(i)))
            throw Error(pytext::format("Audit of the fusion pass: in the firing of the rule {}, the held node {} holds "
                                       "a graph, but the index of the held nodes does not say so",
                                       {pytext::repr(index->rule), pytext::repr(n->name())}));
        }
    } else {
      for (const NodeProto* n : index->held) take(n);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (const auto& [pos, n] : at)
      if (!visit(const_cast<NodeProto&>(*n))) return;
    return;
  }
  for (const NodeProto& n : ir.model.graph().node())
    if (n.attribute_size() > 0 && reads_subgraph(n) && !visit(const_cast<NodeProto&>(n))) return;
}

}  // namespace

std::vector<NodeProto*> body_readers(const IRGraph& ir, const std::string& name) {
  note_read_name(ir, name);
  std::vector<NodeProto*> out;
  if (name.empty()) return out;
  for_holders(ir, [&](NodeProto& n) {
    if (norm::body_reads(n, name)) out.push_back(&n);
    return true;
  });
  return out;
}

bool in_node_list(const IRGraph& ir, const NodeProto& node) {
  // Whether the node is in the list changes only where it is placed or removed, which
  // touches it; its position is not what is asked.
  note_asked_node(ir, &node);
  const ReadPause pause;
  const int64_t at = ir.index(node.name());
  return at >= 0 && at < ir.node->size() && &ir.node->Get(static_cast<int>(at)) == &node;
}

bool holds_bodies(const IRGraph& ir) {
  bool any = false;
  for_holders(ir, [&](NodeProto&) {
    any = true;
    return false;
  });
  return any;
}

bool read_in_body(const IRGraph& ir, const std::string& name) {
  note_read_name(ir, name);
  bool found = false;
  if (name.empty()) return false;
  for_holders(ir, [&](NodeProto& n) {
    found = norm::body_reads(n, name);
    return !found;
  });
  return found;
}

std::vector<NodeProto*> every_reader(IRGraph& ir, const std::string& name) {
  std::vector<NodeProto*> out = readers_of(ir, name);
  for (NodeProto* n : body_readers(ir, name))
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

bool bodies_can_read(const IRGraph& ir, const std::string& from, const std::string& to) {
  bool ok = true;
  for_holders(ir, [&](NodeProto& n) {
    ok = norm::body_can_read(n, from, to);
    return ok;
  });
  return ok;
}

void rewire_body_reads(IRGraph& ir, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return;
  const std::vector<NodeProto*> holders = body_readers(ir, from);
  for (const NodeProto* n : holders)
    if (!norm::body_can_read(*n, from, to))
      throw Error(pytext::format("A graph inside the node {} declares {} itself: its reads of {} cannot become reads of it",
                                 {pytext::repr(n->name()), pytext::repr(to), pytext::repr(from)}));
  for (NodeProto* n : holders) {
    rewrite_held(*n, [&](NodeProto& h) { norm::rename_body_reads(h, from, to); });
    // The graph's own reader lists link an If branch's nodes and the holder for what the
    // graphs read: the holder now reads `to`.
    if (auto it = ir.operands.find(to); it != ir.operands.end()) {
      ReaderList& readers = it.value().outputs;
      if (std::find(readers.begin(), readers.end(), n) == readers.end()) readers.push_back(n);
    }
  }
}

void follow_into_bodies(IRGraph& ir, const std::vector<ChangedNode>& changed, IRGraph::NodeSpan removed,
                        const std::vector<const NodeProto*>& added) {
  auto is_removed = [&](const NodeProto* n) { return std::find(removed.begin(), removed.end(), n) != removed.end(); };
  auto written_now = [&](const std::string& t) {
    for (const NodeProto* n : added)
      if (lists(n->output(), t)) return true;
    auto writes = [&](const NodeProto& n) { return !is_removed(&n) && lists(n.output(), t); };
    if (const std::optional<NodeProto*> w = only_writer(ir, t)) {
      if (!*w || writes(**w)) return *w != nullptr;
    }
    const auto& list = ir.model.graph().node();
    return std::any_of(list.begin(), list.end(), writes);
  };
  std::vector<std::string> gone;
  auto note = [&](const std::string& t) {
    if (!t.empty() && std::find(gone.begin(), gone.end(), t) == gone.end()) gone.push_back(t);
  };
  for (const NodeProto* n : removed)
    for (const std::string& o : n->output()) note(o);
  for (const ChangedNode& c : changed)
    for (const std::string& o : c.before->output()) note(o);
  for (const std::string& t : gone) {
    if (ir.consts.count(t) || ir.is_graph_input(t)) continue;
    if (!read_in_body(ir, t) || written_now(t)) continue;
    std::optional<std::string> next;
    bool single = true;
    auto take = [&](const std::string& y) {
      if (y == t) return;
      if (next && *next != y) single = false;
      next = y;
    };
    for (const ChangedNode& c : changed) {
      // A removed reader reads nothing any more.
      if (is_removed(c.now)) continue;
      const int ins = std::min(c.before->input_size(), c.now->input_size());
      // A reader that changed in form too (another operator, other attributes) may read the
      // new tensor otherwise than the old one: no successor to follow.
      const bool same_form = c.before->op_type() == c.now->op_type() &&
                             c.before->attribute_size() == c.now->attribute_size() &&
                             std::equal(c.before->attribute().begin(), c.before->attribute().end(),
                                        c.now->attribute().begin(), [](const auto& a, const auto& b) {
                                          return a.SerializeAsString() == b.SerializeAsString();
                                        });
      for (int i = 0; i < ins; ++i)
        if (c.before->input(i) == t) {
          if (!same_form && c.now->input(i) != t) single = false;
          take(c.now->input(i));
        }
      const int outs = std::min(c.before->output_size(), c.now->output_size());
      for (int i = 0; i < outs; ++i)
        if (c.before->output(i) == t) take(c.now->output(i));
    }
    if (!next || !single || next->empty() || !bodies_can_read(ir, t, *next)) continue;
    rewire_body_reads(ir, t, *next);
  }
}

std::optional<std::string> graph_input_left_unread(IRGraph& ir, const std::vector<std::string>& dropped,
                                                   const std::vector<const NodeProto*>& gone,
                                                   const std::vector<std::string>& kept) {
  std::unordered_set<const NodeProto*> dead(gone.begin(), gone.end());
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The inputs of a wide node (a Concat of thousands of branches, asked once per branch) by
  // name, made at its first look; nothing here writes a node.
  std::unordered_map<const NodeProto*, std::unordered_set<std::string_view>> wide_inputs;
  auto reads_input = [&](const NodeProto& n, const std::string& t) {
    if (n.input_size() <= 16) return lists(n.input(), t);
    auto [it, fresh] = wide_inputs.try_emplace(&n);
    if (fresh) it->second.insert(n.input().begin(), n.input().end());
    return it->second.count(t) > 0;
  };
  auto read_by_live = [&](const std::string& t) {
    if (listed(kept, t)) return true;
    auto reads = [&](const NodeProto& n) {
      if (dead.count(&n)) return false;
      return reads_input(n, t) || (n.attribute_size() > 0 && reads_subgraph(n) && listed(norm::outer_reads(n), t));
    };
    if (const std::optional<bool> found = any_reader(ir, t, reads)) return *found;
    note_unrecordable_read();  // a scan of the list
    const auto& list = ir.model.graph().node();
    return std::any_of(list.begin(), list.end(), reads);
  };
  auto writer_of = [&](const std::string& t) -> const NodeProto* {
    if (const std::optional<NodeProto*> w = only_writer(ir, t)) return *w;
    note_unrecordable_read();  // a scan of the list
    for (const NodeProto& n : ir.model.graph().node())
      if (lists(n.output(), t)) return &n;
    return nullptr;
  };
  auto reads_of = [](const NodeProto& n) {
    std::vector<std::string> out(n.input().begin(), n.input().end());
    if (n.attribute_size() > 0 && reads_subgraph(n))
      for (std::string& r : norm::outer_reads(n)) out.push_back(std::move(r));
    return out;
  };
  // A model of thousands of inputs and outputs, each of them dropped (the fusion pass's check
  // of a firing), looks them up by name rather than along the lists for each.
  const bool many = dropped.size() > 16;
  std::unordered_set<std::string_view> input_set, output_set;
  if (many) {
    input_set.insert(ir.inputs.begin(), ir.inputs.end());
    output_set.insert(ir.outputs.begin(), ir.outputs.end());
  }
  auto is_output = [&](const std::string& t) { return many ? output_set.count(t) > 0 : listed(ir.outputs, t); };
  auto is_input = [&](const std::string& t) { return many ? input_set.count(t) > 0 : listed(ir.inputs, t); };
  // A name is looked at again each time a node that read it is found dead: an earlier look
  // may have counted that node as a reader.
  std::vector<std::string> todo(dropped);
  while (!todo.empty()) {
    const std::string t = std::move(todo.back());
    todo.pop_back();
    if (t.empty() || ir.consts.count(t) || is_output(t) || read_by_live(t)) continue;
    if (is_input(t)) return t;
    const NodeProto* producer = writer_of(t);
    if (!producer || dead.count(producer)) continue;
    const bool feeds = std::any_of(producer->output().begin(), producer->output().end(), [&](const std::string& o) {
      return !o.empty() && (is_output(o) || read_by_live(o));
    });
    if (feeds) continue;
    dead.insert(producer);
    for (std::string& r : reads_of(*producer)) todo.push_back(std::move(r));
  }
  return std::nullopt;
}

void rewrite_held(NodeProto& node, const std::function<void(NodeProto&)>& write) {
  // The innermost firing is the one whose rule is writing.
  ReaderIndex* index = nullptr;
  for (auto it = reader_indexes.rbegin(); it != reader_indexes.rend() && !index; ++it)
    if (!(*it)->suspended && (*it)->firing) index = *it;
  if (index) report_touched_node(index->ir, node);
  if (index && index->ir.nodes_chg && !index->ir.nodes_chg->count(node.name()))
    index->ir.nodes_chg->insert({node.name(), NodeChange{node, &node}});
  if (index) index->leave(node);
  write(node);
  if (!index) return;
  report_touched_node(index->ir, node);
  index->memos_forget_node(node);
  index->touch(node);
  index->held.push_back(&node);
  if (index->built && index->live.count(&node)) index->add(node);
}

void readers_placed(IRGraph& ir, NodeProto& node) {
  report_touched_node(ir, node);
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return;
  index->memos_forget_node(node, &AlikeMemo::placed);
  index->touch(node);
  if (index->firing) {
    ++index->firing_edits;
    index->held.push_back(&node);
    if (fuse_audit_on) index->placed.insert(&node);
  }
  if (index->built) {
    index->live.insert(&node);
    index->add(node);
  }
}

void readers_removed(IRGraph& ir, const NodeProto& node) {
  report_touched_node(ir, node);
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return;
  index->memos_forget_node(node, &AlikeMemo::removed);
  index->leave(node);
  index->touch(node);
  if (index->firing) ++index->firing_edits;
  if (index->firing && fuse_audit_on) index->removed.insert(&node);
  if (index->built) index->live.erase(&node);
}

void readers_rewiring(IRGraph& ir, const NodeProto& node) {
  report_touched_node(ir, node);
  if (ReaderIndex* index = reader_index_of(ir)) {
    index->leave(node);
    // What it reads and writes before the write: the keys reading those names' entries go.
    index->alikes.each([&](AlikeMemo& m) { m.touch(node); });
  }
}

std::optional<NamesLeft> names_left_since_asked(IRGraph& ir) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return std::nullopt;
  if (index->firing && !index->asked_in_firing) {
    index->leave_matched();
    index->asked_in_firing = true;
  }
  std::optional<NamesLeft> out;
  if (!index->left_all) out = NamesLeft{std::move(index->left_reads), std::move(index->left_writes)};
  index->left_all = false;
  index->left_reads.clear();
  index->left_writes.clear();
  return out;
}

void readers_rewired(IRGraph& ir, NodeProto& node) {
  report_touched_node(ir, node);
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return;
  index->memos_forget_node(node);
  index->touch(node);
  if (index->firing) index->held.push_back(&node);
  if (index->built && index->live.count(&node)) index->add(node);
}

void readers_released(IRGraph& ir, const NodeProto& node) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index || !index->firing) return;
  std::vector<NodeProto*>& held = index->held;
  // The matched nodes come first and stay: they are the graph's.
  const auto from = held.begin() + static_cast<std::ptrdiff_t>(std::min(index->n_matched, held.size()));
  if (std::find(from, held.end(), &node) == held.end()) return;
  index->memos_forget_node(node);
  held.erase(std::remove(from, held.end(), &node), held.end());
  index->held_reads.reset();
}

void readers_rebuilt(IRGraph& ir) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return;
  index->clear();
  index->memos_clear();
  index->leave_all();
  // The list may have lost and gained nodes in ways no edit reported: the audit starts again
  // from it as it now stands.
  if (index->firing && fuse_audit_on) index->snapshot();
}

void readers_letting_go(IRGraph& ir, const std::vector<std::unique_ptr<NodeProto>>& nodes) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return;
  for (const auto& n : nodes) {
    report_touched_node(ir, *n);
    index->touch(*n);
  }
}

void readers_list_replaced(IRGraph& ir) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return;
  // Every record that holds the old nodes goes, as after a rebuild: the reader lists and memos
  // would answer for nodes that are freed, or for others that came to stand where they stood.
  index->touch_all();
  report_touched_all(ir);
  readers_rebuilt(ir);
}

std::optional<Touched> touched_since_asked(IRGraph& ir) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return std::nullopt;
  std::optional<Touched> out;
  if (!index->touched_all) out = Touched{std::move(index->touched), std::move(index->touched_names)};
  index->touched_all = false;
  index->touched.clear();
  index->touched_names.clear();
  return out;
}

bool set_fuse_audit(bool on) { return std::exchange(fuse_audit_on, on); }

bool fuse_audit_enabled() { return fuse_audit_on; }

// ---------------------------------------------------------------------------------------
// The walk memo

std::optional<bool> WalkMemo::value(const std::string& name) const {
  if (entries_ == 0) return std::nullopt;
  auto it = ids_.find(name);
  if (it == ids_.end() || values_[it->second] < 0) return std::nullopt;
  return values_[it->second] > 0;
}

uint32_t WalkMemo::id(const std::string& name) {
  auto [it, fresh] = ids_.try_emplace(name, static_cast<uint32_t>(values_.size()));
  if (fresh) {
    values_.push_back(-1);
    dependents_.emplace_back();
  }
  return it->second;
}

void WalkMemo::put(uint32_t id, bool value) {
  if (values_[id] < 0) ++entries_;
  values_[id] = value ? 1 : 0;
}

void WalkMemo::depends_on_name(const std::string& name, uint32_t dependent) {
  dependents_[id(name)].push_back(dependent);
}

void WalkMemo::depends_on_node(const NodeProto* node, uint32_t dependent) { by_node_[node].push_back(dependent); }

void WalkMemo::forget_id(uint32_t first) {
  todo_.assign(1, first);
  while (!todo_.empty()) {
    const uint32_t at = todo_.back();
    todo_.pop_back();
    if (values_[at] >= 0) {
      values_[at] = -1;
      --entries_;
    }
    std::vector<uint32_t> deps = std::move(dependents_[at]);
    dependents_[at].clear();
    for (uint32_t d : deps)
      if (values_[d] >= 0) todo_.push_back(d);
  }
}

void WalkMemo::forget_name(const std::string& name) {
  if (ids_.empty()) return;
  if (auto it = ids_.find(name); it != ids_.end()) forget_id(it->second);
}

void WalkMemo::forget_node(const NodeProto& node) {
  if (ids_.empty()) return;
  if (auto it = by_node_.find(&node); it != by_node_.end()) {
    const std::vector<uint32_t> deps = std::move(it->second);
    by_node_.erase(it);
    for (uint32_t d : deps) forget_id(d);
  }
  // Its inputs keep their entries: a walk from one of them goes up through its writers, not
  // through this node, and one that went through this node is among by_node_'s. Only a name
  // the node writes (and may now write, or write no more) goes with what was decided through it.
  for (const std::string& out : node.output()) forget_name(out);
}

void WalkMemo::clear() {
  ids_.clear();
  values_.clear();
  dependents_.clear();
  by_node_.clear();
  entries_ = 0;
}

WalkMemo* walk_memo(const IRGraph& ir) {
  // Its answers rest on walks the record does not see.
  note_unrecordable_read();
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return nullptr;
  // A rule writes its matched nodes in place, unseen (and a firing tried under several sets
  // puts them back between the sets): what was decided through them goes, under every set.
  if (index->firing) {
    index->memos.each([&](WalkMemo& m) {
      for (const NodeProto* n : index->held) m.forget_node(*n);
    });
  }
  return &index->memos.at(ir.dynamic_idx);
}

void walk_memo_touched(const IRGraph& ir, const std::string& name) {
  report_touched_name(ir, name);
  if (ReaderIndex* index = reader_index_of(ir)) {
    index->memos.each([&](WalkMemo& m) { m.forget_name(name); });
    index->alikes.each([&](AlikeMemo& m) { m.touch_name(name); });
    if (!index->touched_all) index->touched_names.push_back(name);
  }
}

void walk_memo_sets_replaced(const IRGraph& ir) {
  if (ReaderIndex* index = reader_index_of(ir)) {
    index->memos.drop_sets();
    index->alikes.drop_sets();
    index->touch_all();
  }
  report_touched_all(ir);
}

std::optional<size_t> readers_alike(IRGraph& ir, const std::string& name, const NodeProto& node, AlikeKey key,
                                    uint64_t want, const QuantTab* quant_tab) {
  ReaderIndex* index = reader_index_of(ir);
  if (!index) return std::nullopt;
  if (!index->built) index->build();
  // A key reads its node and what the node's inputs and outputs name: the count rests on the
  // name's readers, each read as a whole.
  // A name of thousands of readers is more than a record holds (kReadRecordLimit): walking
  // them to note them, at each sibling's try, would be the square of their count.
  if (ReadRecord* r = read_record_of(ir)) {
    const auto* list = index->readers.find(name);
    if (list && list->size() >= r->limit) r->unrecordable = true;
    else any_reader(ir, name, [](const NodeProto&) { return false; });
  }
  // A rule writes its matched nodes in place, unseen: the keys of those it changed are taken again.
  if (index->firing) index->touch_held_alikes();
  const size_t n =
      index->alikes.at(ir.dynamic_idx).alike(ir, name, node, key, want, quant_tab,
                                             [&](const NodeProto* p) { return index->live.count(p) > 0; },
                                             index->holders);
  if (fuse_audit_on) {
    std::unordered_set<const NodeProto*> seen;
    size_t fresh = 0;
    for (const NodeProto* r : ir.next_nodes(name))
      if (r != &node && seen.insert(r).second && key(ir, *r, quant_tab) == want) ++fresh;
    if (n < fresh)
      throw Error(pytext::format("Audit of the fusion pass: the memo counts {} readers of {} alike {}, a fresh look {}",
                                 {std::to_string(n), pytext::repr(name), pytext::repr(node.name()), std::to_string(fresh)}));
  }
  return n;
}

}  // namespace vexo
