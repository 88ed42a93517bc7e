// Structural edits of the graph: rewiring, insertion and removal of nodes, and the registration of the tensors new nodes bring in. The edits keep
// `nodes` and `operands` in step with the node list; everything else waits for rebuild.
//
// Records only ever point at nodes the graph owns: the elements of the node list, or the
// nodes in `removed_nodes`. A node of the caller's that a record would otherwise keep (an
// unplaced group node after a failed insert, a near node outside the graph) is replaced by
// a copy the graph keeps until the next rebuild, so no record outlives the caller's object.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_names.h"
#include "api/model_net/graph_positions.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/name_record.h"
#include "api/model_net/read_record.h"
#include "common/error.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/pointer_set.h"
#include "common/pytext.h"
#include "common/view_table.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool lists(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The positions the name index still holds for nodes taken out of the list since the
// last renumbering, in ascending order: a batch of removals renumbers the index once.
using Taken = std::vector<int64_t>;

// The list position of an index entry written before the removals of `taken`.
int64_t now_at(const Taken& taken, int64_t stored) {
  return stored - (std::lower_bound(taken.begin(), taken.end(), stored) - taken.begin());
}

using positions::Shifts;
using positions::shifts_of;

// Hands out, for each node of the caller's, one copy the graph keeps.
class Adopter {
 public:
  explicit Adopter(IRGraph& ir) : ir_(ir) {}

  NodeProto* own(NodeProto* p) {
    if (!p) return p;
    if (auto it = copies_.find(p); it != copies_.end()) return it->second;
    if (graph_owns(ir_, p)) return copies_[p] = p;
    ir_.removed_nodes.push_back(std::make_unique<NodeProto>(*p));
    return copies_[p] = ir_.removed_nodes.back().get();
  }

  // Replaces the pointers of `foreign` held by the records of `names`.
  void redirect(const std::vector<std::string>& names, const std::unordered_set<const NodeProto*>& foreign) {
    if (foreign.empty()) return;
    for (const auto& name : names) {
      auto it = ir_.operands.find(name);
      if (it == ir_.operands.end()) continue;
      Operand& op = it.value();
      if (op.input && foreign.count(op.input)) op.input = own(op.input);
      for (size_t i = 0; i < op.outputs.size(); ++i)
        if (foreign.count(op.outputs[i])) op.outputs.set(i, own(op.outputs[i]));
    }
  }

 private:
  IRGraph& ir_;
  std::unordered_map<const NodeProto*, NodeProto*> copies_;
};

// The producers and readers of names among a batch of nodes and then the graph, each table
// made at its first use and kept for the registration: a scan per new name would cost the
// batch (or the graph) times its names, the square of a long batch. Neither list changes
// while it is kept. In a fusion pass the graph's answers come from the pass's index where it
// gives them exactly, so that a firing does not cost the graph's size.
class NameScan {
 public:
  NameScan(IRGraph& ir, std::span<NodeProto* const> search) : ir_(ir), search_(search) {}

  // The first node of the batch that writes `name`, else the graph's.
  NodeProto* first_producer(const std::string& name) {
    if (!search_made_) make_search();
    if (auto it = batch_.writer.find(name); it != batch_.writer.end()) return it->second;
    // In a fusion pass the index knows every writer of the list: no writer, or the only one,
    // is answered there; several are left to the look-up below, which finds the first.
    if (const auto writer = only_writer(ir_, name)) {
      if (fuse_audit_enabled() && *writer != scan_producer(name))
        throw Error(pytext::format("Audit of the fusion pass: the index's writer of {} differs from the list's",
                                   {pytext::repr(name)}));
      return *writer;
    }
    if (!graph_made_ && ++graph_asks_ <= kScans) return scan_producer(name);
    if (!graph_made_) make_graph();
    auto it = graph_.writer.find(name);
    return it == graph_.writer.end() ? nullptr : it->second;
  }

  // The nodes of the batch that read `name`, in order, else the graph's.
  std::vector<NodeProto*> consumers(const std::string& name) {
    if (!search_made_) make_search();
    if (auto it = batch_.readers.find(name); it != batch_.readers.end()) return it->second;
    if (auto indexed = indexed_consumers(name)) {
      if (fuse_audit_enabled() && *indexed != scan_consumers(name))
        throw Error(pytext::format("Audit of the fusion pass: the index's readers of {} differ from the list's",
                                   {pytext::repr(name)}));
      return std::move(*indexed);
    }
    if (!graph_made_ && ++graph_asks_ <= kScans) return scan_consumers(name);
    if (!graph_made_) make_graph();
    auto it = graph_.readers.find(name);
    return it == graph_.readers.end() ? std::vector<NodeProto*>{} : it->second;
  }

 private:
  NodeProto* scan_producer(const std::string& name) {
    for (auto& n : *ir_.model.mutable_graph()->mutable_node())
      if (lists(n.output(), name)) return &n;
    return nullptr;
  }
  std::vector<NodeProto*> scan_consumers(const std::string& name) {
    std::vector<NodeProto*> out;
    for (auto& n : *ir_.model.mutable_graph()->mutable_node())
      if (lists(n.input(), name)) out.push_back(&n);
    return out;
  }

  // The list's readers of `name` in list order, from the pass's index; nullopt without one,
  // or where a reader's place in the list cannot be read off the name index (the index
  // answers in the order it was filled, and only the list tells the order a scan gives).
  std::optional<std::vector<NodeProto*>> indexed_consumers(const std::string& name) {
    std::vector<NodeProto*> found;
    auto take = [&](const NodeProto& n) {
      if (lists(n.input(), name)) found.push_back(const_cast<NodeProto*>(&n));
      return false;  // every candidate is offered
    };
    if (!any_reader(ir_, name, take).has_value()) return std::nullopt;
    // A node may be offered twice (indexed and held by the firing).
    if (std::all_of(found.begin(), found.end(), [&](NodeProto* n) { return n == found.front(); })) {
      if (found.size() > 1) found.resize(1);
      return found;
    }
    const auto& list = ir_.model.graph().node();
    std::vector<std::pair<int64_t, NodeProto*>> at;
    at.reserve(found.size());
    for (NodeProto* n : found) {
      const int64_t i = ir_.index(n->name());
      if (i < 0 || i >= list.size() || &list.Get(static_cast<int>(i)) != n) return std::nullopt;
      at.emplace_back(i, n);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    found.clear();
    for (const auto& [i, n] : at) found.push_back(n);
    return found;
  }

  struct Tables {
    std::unordered_map<std::string_view, NodeProto*> writer;
    std::unordered_map<std::string_view, std::vector<NodeProto*>> readers;

    void add(NodeProto* n) {
      for (const auto& o : n->output()) writer.try_emplace(o, n);
      for (const auto& in : n->input()) {
        std::vector<NodeProto*>& r = readers[in];
        // A node that reads a name twice is one reader.
        if (r.empty() || r.back() != n) r.push_back(n);
      }
    }
  };

  void make_search() {
    for (NodeProto* n : search_) batch_.add(n);
    search_made_ = true;
  }
  void make_graph() {
    for (auto& n : *ir_.model.mutable_graph()->mutable_node()) graph_.add(&n);
    graph_made_ = true;
  }

  // The first few names a registration asks of the graph are looked for by a scan, which
  // costs less than the tables: one new node asks for two or three.
  static constexpr int kScans = 4;

  IRGraph& ir_;
  std::span<NodeProto* const> search_;
  Tables batch_, graph_;
  bool search_made_ = false, graph_made_ = false;
  int graph_asks_ = 0;
};

// The nodes among `a` and `b` that the graph does not own.
std::unordered_set<const NodeProto*> foreign_of(const IRGraph& ir, IRGraph::NodeSpan a, IRGraph::NodeSpan b) {
  std::unordered_set<const NodeProto*> out;
  for (IRGraph::NodeSpan span : {a, b})
    for (const NodeProto* n : span)
      if (!graph_owns(ir, n)) out.insert(n);
  return out;
}

// The registration of _add_new_operands2, with the records' pointers as found (the
// caller's nodes included); the names of the records made go to `created`.
void register_operands(IRGraph& ir, IRGraph::NodeSpan nodes, IRGraph::NodeSpan near_nodes,
                       std::vector<std::string>& created) {
  std::vector<NodeProto*> search(nodes.begin(), nodes.end());
  search.insert(search.end(), near_nodes.begin(), near_nodes.end());
  NameScan scan(ir, search);
  for (NodeProto* n : nodes) {
    for (const auto& in : n->input()) {
      if (in.empty() || ir.operands.count(in) || ir.consts.count(in)) continue;
      NodeProto* producer = scan.first_producer(in);
      Operand& op = ir.operands[in];
      op.input = producer;
      op.outputs = ReaderList::Nodes{n};
      created.push_back(in);
    }
    for (const auto& out : n->output()) {
      if (ir.operands.count(out)) continue;
      std::vector<NodeProto*> consumers = scan.consumers(out);
      Operand& op = ir.operands[out];
      op.input = n;
      op.outputs = std::move(consumers);
      created.push_back(out);
    }
  }
}

void add_operand(IRGraph& ir, const std::string& name, NodeProto* i_node, std::vector<NodeProto*>& o_nodes,
                 Adopter& adopter) {
  if (name.empty() || ir.operands.count(name) || ir.consts.count(name)) return;
  if (!i_node) {
    for (auto& n : *ir.model.mutable_graph()->mutable_node())
      if (lists(n.output(), name)) {
        i_node = &n;
        break;
      }
  }
  if (o_nodes.empty()) {
    for (auto& n : *ir.model.mutable_graph()->mutable_node())
      for (const auto& in : n.input())
        if (in == name) o_nodes.push_back(&n);
  }
  Operand& op = ir.operands[name];
  op.input = adopter.own(i_node);
  for (NodeProto* o : o_nodes) op.outputs.push_back(adopter.own(o));
}

void set_slot(google::protobuf::RepeatedPtrField<std::string>& names, int64_t idx, const std::string& name) {
  const int64_t size = names.size();
  if (idx < -size || idx >= size) throw IndexError("list index out of range");
  if (idx < 0) idx += size;
  *names.Mutable(static_cast<int>(idx)) = name;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rewiring: the node alone changes; callers update the records or rebuild.

void IRGraph::set_input(NodeProto& node, int64_t idx, const std::string& name) {
  record_change(node);
  readers_rewiring(*this, node);
  set_slot(*node.mutable_input(), idx, name);
  readers_rewired(*this, node);
}

void IRGraph::set_output(NodeProto& node, int64_t idx, const std::string& name) {
  record_change(node);
  readers_rewiring(*this, node);
  set_slot(*node.mutable_output(), idx, name);
  readers_rewired(*this, node);
}

void rewire_every_reader(IRGraph& ir, const std::string& from, const std::string& to, IRGraph::NodeSpan except) {
  if (from.empty() || from == to) return;
  if (!bodies_can_read(ir, from, to))
    throw Error(pytext::format("A nested graph declares {} itself: its reads of {} cannot become reads of it",
                               {pytext::repr(to), pytext::repr(from)}));
  for (NodeProto* n : readers_of(ir, from)) {
    if (std::find(except.begin(), except.end(), n) != except.end()) continue;
    for (int i = 0; i < n->input_size(); ++i)
      if (n->input(i) == from) ir.set_input(*n, i, to);
  }
  rewire_body_reads(ir, from, to);
}

// ---------------------------------------------------------------------------------------
// Insertion

void IRGraph::_add_new_operands2(NodeSpan nodes_in, NodeSpan near_nodes) {
  const auto foreign = foreign_of(*this, nodes_in, near_nodes);
  std::vector<std::string> created;
  register_operands(*this, nodes_in, near_nodes, created);
  Adopter(*this).redirect(created, foreign);
}

namespace {

// A new element of the list at `idx`.
NodeProto* slot_at(IRGraph::NodeList& list, int64_t idx) {
  NodeProto* stored = list.Add();
  // One move of the pointers behind the slot, not a swap per position. The list holds at
  // least the new element, so its first pointer is there to take the address of.
  NodeProto** data = &*list.pointer_begin();
  const int64_t size = list.size();
  std::memmove(data + idx + 1, data + idx, static_cast<size_t>(size - 1 - idx) * sizeof(NodeProto*));
  data[idx] = stored;
  return stored;
}

// The list edits of one replacement, made without moving the list's tail at each of them:
// a removed node leaves an empty node in its slot (a hole), a placed node fills a hole, and
// the holes left at the end are taken out in one move. The holes stand together, at
// [at, at + n) of the list; the positions of the name index and of the callers are those of
// the list without them. An empty node has no inputs or outputs, so the scans for
// producers and consumers in between pass over the holes as over nothing.
class Holes {
 public:
  explicit Holes(IRGraph& g) : g_(g), list_(*g.model.mutable_graph()->mutable_node()) {}
  Holes(const Holes&) = delete;
  Holes& operator=(const Holes&) = delete;
  ~Holes() { close(); }

  int64_t size() const { return list_.size() - n_; }
  int64_t physical(int64_t idx) const { return idx < at_ ? idx : idx + n_; }

  // Takes the node at `idx` out, leaving a hole.
  NodeProto* take(int64_t idx) {
    move_to(idx);
    NodeProto*& slot = *(list_.pointer_begin() + (idx + n_));
    NodeProto* taken = slot;
    slot = new NodeProto();
    ++n_;
    return taken;
  }

  // The node that now stands at `idx`: a hole filled, or a slot made.
  NodeProto* make(int64_t idx) {
    if (n_ == 0) return slot_at(list_, idx);
    move_to(idx);
    NodeProto* hole = *(list_.pointer_begin() + idx);
    ++at_;
    --n_;
    return hole;
  }

  void close() {
    if (n_ == 0) return;
    // The holes go to the end in one move of the pointers after them (the list would close
    // the gap one entry at a time), and leave from there.
    NodeProto** data = &*list_.pointer_begin();  // the list holds the holes at least
    const int64_t size = list_.size();
    std::vector<NodeProto*> holes(data + at_, data + at_ + n_);
    std::memmove(data + at_, data + at_ + n_, static_cast<size_t>(size - at_ - n_) * sizeof(NodeProto*));
    std::copy(holes.begin(), holes.end(), data + (size - n_));
    list_.ExtractSubrange(static_cast<int>(size - n_), static_cast<int>(n_), holes.data());
    n_ = 0;
    if (Shifts* s = shifts_of(g_)) s->owned.resized(list_.size(), holes);
    for (NodeProto* h : holes) delete h;
  }

 private:
  // The holes to stand from `idx` on: the nodes between their place and `idx` move past them.
  void move_to(int64_t idx) {
    if (n_ > 0 && idx != at_) {
      auto b = list_.pointer_begin();
      if (idx < at_)
        std::rotate(b + idx, b + at_, b + (at_ + n_));
      else
        std::rotate(b + at_, b + (at_ + n_), b + (idx + n_));
    }
    at_ = idx;
  }

  IRGraph& g_;
  IRGraph::NodeList& list_;
  int64_t at_ = 0, n_ = 0;
};

// insert_node; with `shifts` the index entries after the slot are left for it to move, with
// `holes` the list's slots are made by it.
NodeProto* place_node(IRGraph& g, int64_t idx, const NodeProto& node_in, Shifts* shifts, Holes* holes = nullptr) {
  if (g.nodes.count(node_in.name()))
    VEXOLog::e("The '" + node_in.name() + "' already in self.nodes, please check the node name!");
  auto* list = g.model.mutable_graph()->mutable_node();
  const int64_t size = holes ? holes->size() : list->size();
  if (idx < 0 || idx > size)
    throw IndexError(
        pytext::format("insert position {} is outside 0 to {}", {std::to_string(idx), std::to_string(size)}));

  NodeProto* stored = holes ? holes->make(idx) : slot_at(*list, idx);
  *stored = node_in;
  if (Shifts* s = shifts_of(g)) s->owned.placed(stored, list->size());
  if (shifts) {
    shifts->placed(stored->name(), idx);
  } else {
    for (auto it = g.nodes.begin(); it != g.nodes.end(); ++it)
      if (it->second >= idx) ++it.value();
  }
  g.nodes[stored->name()] = idx;
  readers_placed(g, *stored);

  std::vector<std::string> created;
  NodeProto* const self[] = {stored};
  register_operands(g, self, {}, created);

  // The records made before placement point at the caller's node: the stored one takes
  // its place, matched by content.
  for (const auto& in : stored->input()) {
    auto it = g.operands.find(in);
    if (it == g.operands.end()) continue;
    ReaderList& consumers = it.value().outputs;
    if (const size_t same = consumers.find_equal(*stored, &node_in); same != ReaderList::npos)
      consumers.set(same, stored);
    else
      consumers.push_back(stored);
  }
  for (const auto& out : stored->output())
    if (auto it = g.operands.find(out); it != g.operands.end()) it.value().input = stored;
  return stored;
}

// insert_nodes; with `shifts` the moves of the index's entries are left to it.
int64_t place_nodes(IRGraph& g, IRGraph::NodeSpan nodes_in, IRGraph::NodeSpan near_nodes, Shifts* shifts,
                    Holes* holes = nullptr) {
  // Placement swaps the group's own pointers for the stored nodes; what is left of the
  // caller's (near nodes outside the graph, the group after a failure) is adopted.
  const auto foreign = foreign_of(g, nodes_in, near_nodes);
  std::vector<std::string> created;
  register_operands(g, nodes_in, near_nodes, created);

  int64_t result = -1;
  try {
    for (NodeProto* n : nodes_in) {
      int64_t pos = -1;
      for (const NodeProto* p : g.pre_nodes(*n)) pos = std::max(pos, g.index(p->name()));
      if (pos != -1) {
        ++pos;
      } else {
        // Before the readers: a node of an If branch stands for none (its name finds no node
        // of the list, or another one), the node holding the branch or body for it. The
        // readers are asked of the list as it reads now (a firing may have rewired some to
        // this node's outputs), where the operands' records lag.
        auto before = [&](const NodeProto& c) {
          const int64_t at = g.index(c.name());
          if (at != -1 && (pos == -1 || at < pos)) pos = at;
        };
        for (const NodeProto* c : g.next_nodes(*n))
          if (in_node_list(g, *c)) before(*c);
        for (const std::string& out : n->output()) {
          if (out.empty()) continue;
          for (const NodeProto* c : readers_of(g, out)) before(*c);
          for (const NodeProto* h : body_readers(g, out)) before(*h);
        }
      }
      if (pos == -1) pos = 0;
      place_node(g, pos, *n, shifts, holes);
      if (pos > result)
        result = pos;
      else
        ++result;
    }
  } catch (...) {
    Adopter(g).redirect(created, foreign);
    throw;
  }
  Adopter(g).redirect(created, foreign);
  return result;
}

}  // namespace

NodeProto* IRGraph::insert_node(int64_t idx, const NodeProto& node_in) {
  settle_positions(*this);
  return place_node(*this, idx, node_in, nullptr);
}

int64_t IRGraph::insert_nodes(NodeSpan nodes_in, NodeSpan near_nodes) {
  settle_positions(*this);
  return place_nodes(*this, nodes_in, near_nodes, nullptr);
}

// ---------------------------------------------------------------------------------------
// The record of fresh names

namespace {

std::mutex records_mutex;
std::unordered_map<const IRGraph*, std::unique_ptr<NameRecord>> records;

size_t index_sizes(const IRGraph& ir) {
  return ir.operands.size() + ir.consts.size() + ir.nodes.size() + ir.inputs_with_const.size() + ir.inputs.size() +
         ir.outputs.size();
}

NameRecord* find_record(const IRGraph& ir) {
  std::lock_guard<std::mutex> lock(records_mutex);
  auto it = records.find(&ir);
  return it == records.end() ? nullptr : it->second.get();
}

// The base and K of a name in the form a builder writes ("<base>__rg" + std::to_string(K),
// the base free of the infix); nullopt for any other name.
std::optional<std::pair<std::string, int64_t>> fresh_parts(const std::string& name) {
  const size_t at = name.find(kFreshInfix);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view k = std::string_view(name).substr(at + std::char_traits<char>::length(kFreshInfix));
  if (k.empty() || k.size() > 18 || (k.size() > 1 && k[0] == '0') ||
      k.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t v = 0;
  for (char c : k) v = v * 10 + (c - '0');
  return std::make_pair(name.substr(0, at), v);
}

// The wanted name and K of a name in free_name's numbered form ("<wanted>_" +
// std::to_string(K), K from 1); nullopt for any other name.
std::optional<std::pair<std::string, int64_t>> numbered_parts(const std::string& name) {
  const size_t at = name.rfind('_');
  if (at == std::string::npos) return std::nullopt;
  const std::string_view k = std::string_view(name).substr(at + 1);
  if (k.empty() || k.size() > 18 || k[0] == '0' || k.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t v = 0;
  for (char c : k) v = v * 10 + (c - '0');
  return std::make_pair(name.substr(0, at), v);
}

// Per base, the runs of K the graph bears, from its indexes as they stand.
void fill_record(const IRGraph& ir, NameRecord& r) {
  std::unordered_map<std::string, std::vector<int64_t>> borne;
  auto note = [&](const std::string& n) {
    if (auto parts = fresh_parts(n)) borne[parts->first].push_back(parts->second);
  };
  for (const auto& [n, _] : ir.operands) note(n);
  for (const auto& [n, _] : ir.consts) note(n);
  for (const auto& [n, _] : ir.nodes) note(n);
  for (const auto& [n, _] : ir.inputs_with_const) note(n);
  for (const auto& n : ir.inputs) note(n);
  for (const auto& n : ir.outputs) note(n);
  r.borne.clear();
  r.numbered.clear();
  for (auto& [base, ks] : borne) {
    std::sort(ks.begin(), ks.end());
    BorneRuns& runs = r.borne[base];
    for (size_t i = 0; i < ks.size();) {
      size_t j = i + 1;
      while (j < ks.size() && ks[j] <= ks[j - 1] + 1) ++j;
      runs.emplace_hint(runs.end(), ks[i], ks[j - 1] + 1);
      i = j;
    }
  }
}

void drop_borne(BorneRuns& runs, int64_t k) {
  auto next = runs.upper_bound(k);
  if (next == runs.begin()) return;
  auto held = std::prev(next);
  if (held->second <= k) return;
  const int64_t start = held->first, end = held->second;
  runs.erase(held);
  if (start < k) runs.emplace(start, k);
  if (k + 1 < end) runs.emplace(k + 1, end);
}

}  // namespace

NameRecord& name_record(IRGraph& ir) {
  NameRecord* r = find_record(ir);
  const size_t now = index_sizes(ir);
  if (!r) {
    {
      std::lock_guard<std::mutex> lock(records_mutex);
      r = (records[&ir] = std::make_unique<NameRecord>()).get();
    }
    fill_record(ir, *r);
  } else if (now < r->n_names) {
    fill_record(ir, *r);
  }
  r->n_names = now;
  return *r;
}

void forget_names(const IRGraph& ir) {
  {
    std::lock_guard<std::mutex> lock(records_mutex);
    records.erase(&ir);
  }
  forget_tensor_lists(ir);
}

void name_removed(IRGraph& ir, const std::string& name) {
  NameRecord* r = find_record(ir);
  if (!r) return;
  r->n_names = index_sizes(ir);
  if (auto parts = numbered_parts(name)) {
    auto it = r->numbered.find(parts->first);
    if (it != r->numbered.end()) drop_borne(it->second, parts->second);
  }
  auto parts = fresh_parts(name);
  if (!parts) return;
  auto it = r->borne.find(parts->first);
  if (it != r->borne.end()) drop_borne(it->second, parts->second);
}

int64_t past_borne(const BorneRuns& runs, int64_t k) {
  auto next = runs.upper_bound(k);
  if (next == runs.begin()) return k;
  auto held = std::prev(next);
  return held->second > k ? held->second : k;
}

void add_borne(BorneRuns& runs, int64_t k) {
  auto next = runs.upper_bound(k);
  if (next != runs.begin()) {
    auto prev = std::prev(next);
    if (prev->second > k) return;
    if (prev->second == k) {
      prev->second = k + 1;
      if (next != runs.end() && next->first == k + 1) {
        prev->second = next->second;
        runs.erase(next);
      }
      return;
    }
  }
  int64_t end = k + 1;
  if (next != runs.end() && next->first == k + 1) {
    end = next->second;
    runs.erase(next);
  }
  runs.emplace(k, end);
}

// ---------------------------------------------------------------------------------------
// Removal

namespace {

void renumber(IRGraph& g, const Taken& taken) {
  if (taken.empty()) return;
  for (auto it = g.nodes.begin(); it != g.nodes.end(); ++it)
    if (it->second > taken.front()) it.value() = now_at(taken, it->second);
}

// The consumers a batch of removals has entered again as readers of all their inputs. Nothing
// in the batch writes a node's inputs, and a removal takes out only its own entries: a
// consumer entered once stays listed under each of them, so the removals of the many nodes
// one wide node reads do not enter it again each (which cost its width per removal).
using Entered = std::unordered_set<const NodeProto*>;

// The producers a batch of removals has set again as the writers of all their outputs, and
// each writer entry the batch changed, in order. A producer set once needs setting again only
// for the entries changed since, so the removals of the many nodes one wide node writes do not
// look up all of its outputs each (which cost its width per removal).
struct Rewritten {
  struct Set {
    size_t at = 0;                              // the length of `changed` when last set
    std::unordered_set<std::string_view> outs;  // its outputs, for a wide producer
  };
  std::unordered_map<const NodeProto*, Set> producers;
  std::vector<std::string> changed;
};

// A batch's state across its removals.
struct Batch {
  Entered entered;
  Rewritten rewritten;
};

// Sets `w` as the writer of `name` in its entry `op`, noting a change for the batch.
void set_writer(Operand& op, const std::string& name, NodeProto* w, Batch* batch) {
  if (op.input == w) return;
  op.input = w;
  if (batch) batch->rewritten.changed.push_back(name);
}

// Sets `p` again as the writer of each of its outputs that has an entry. Within a batch, a
// producer set before is set again only where an entry changed since, or wholly where more
// changed than it writes.
void rewrite_writer(IRGraph& g, NodeProto* p, Batch* batch) {
  auto whole = [&] {
    for (const auto& out : p->output())
      if (auto it = g.operands.find(out); it != g.operands.end()) set_writer(it.value(), out, p, batch);
  };
  if (!batch) return whole();
  Rewritten& r = batch->rewritten;
  auto [at, first] = r.producers.try_emplace(p);
  Rewritten::Set& set = at->second;
  const size_t end = r.changed.size();
  if (first || end - set.at >= static_cast<size_t>(p->output_size())) {
    whole();
  } else {
    constexpr int kFew = 8;
    if (p->output_size() > kFew && set.outs.empty())
      for (const auto& out : p->output()) set.outs.insert(out);
    auto writes = [&](const std::string& name) {
      if (p->output_size() > kFew) return set.outs.count(name) > 0;
      return std::find(p->output().begin(), p->output().end(), name) != p->output().end();
    };
    for (size_t k = set.at; k < end; ++k) {
      const std::string name = r.changed[k];  // a copy: the set below may add to `changed`
      if (!writes(name)) continue;
      if (auto it = g.operands.find(name); it != g.operands.end()) set_writer(it.value(), name, p, batch);
    }
    if (fuse_audit_enabled())
      for (const auto& out : p->output())
        if (auto it = g.operands.find(out); it != g.operands.end() && it->second.input != p)
          throw Error(pytext::format("Audit of the fusion pass: {} was left unset as the writer of {} in a batch "
                                     "of removals",
                                     {pytext::repr(p->name()), pytext::repr(out)}));
  }
  set.at = r.changed.size();
}

// `keep_order` false: the name index gives up the order of its entries (never the
// positions they hold) for a removal that does not rehash every later entry. The index
// entries of the nodes after it are renumbered by the caller (`renumber`), which may
// gather several removals in `gone` first; with `shifts` they are left to it instead.
void remove_one(IRGraph& g, NodeProto* node_in, bool keep_order, Taken& gone, Shifts* shifts = nullptr,
                Holes* holes = nullptr, Batch* batch = nullptr) {
  Entered* entered = batch ? &batch->entered : nullptr;
  const std::vector<NodeProto*> producers = g.pre_nodes(*node_in);
  const std::vector<NodeProto*> consumers = g.next_nodes(*node_in);
  auto at = g.nodes.find(node_in->name());
  if (at == g.nodes.end()) throw KeyError(node_in->name());
  const int64_t stored = at->second;
  const int64_t idx = shifts ? shifts->position(g, node_in->name()) : now_at(gone, stored);
  auto* list = g.model.mutable_graph()->mutable_node();
  const int64_t size = holes ? holes->size() : list->size();
  if (idx < 0 || idx >= size)
    throw IndexError(pytext::format("node {} is indexed at {}, outside the node list of {}",
                                    {pytext::repr(node_in->name()), std::to_string(idx), std::to_string(size)}));

  // Taken out without deleting: the caller and the records may still read it.
  NodeProto* taken = nullptr;
  if (holes)
    taken = holes->take(idx);
  else
    list->ExtractSubrange(static_cast<int>(idx), 1, &taken);
  g.removed_nodes.emplace_back(taken);
  if (Shifts* s = shifts_of(g)) s->owned.resized(list->size());
  readers_removed(g, *taken);
  if (keep_order)
    g.nodes.erase(at);
  else
    g.nodes.unordered_erase(at);
  name_removed(g, node_in->name());
  if (shifts)
    shifts->removed(node_in->name(), idx);
  else
    gone.insert(std::upper_bound(gone.begin(), gone.end(), stored), stored);

  for (const auto& in : node_in->input()) {
    auto it = g.operands.find(in);
    if (it == g.operands.end()) continue;
    ReaderList& outs = it.value().outputs;
    if (const size_t same = outs.find_equal(*node_in); same != ReaderList::npos) outs.erase(same);
  }
  for (const auto& out : node_in->output())
    if (auto it = g.operands.find(out); it != g.operands.end()) set_writer(it.value(), out, nullptr, batch);
  // A node that reads its own output is among its own neighbours; it must not come back.
  for (NodeProto* p : producers) {
    if (node_equal(*p, *node_in)) continue;
    rewrite_writer(g, p, batch);
  }
  // A removed node is entered anew should a later removal of the batch still name it.
  if (entered) entered->erase(node_in);
  for (NodeProto* c : consumers) {
    if (node_equal(*c, *node_in)) continue;
    const bool again = entered && !entered->insert(c).second;
    if (again && !fuse_audit_enabled()) continue;
    for (const auto& in : c->input()) {
      auto it = g.operands.find(in);
      if (it == g.operands.end()) continue;
      ReaderList& outs = it.value().outputs;
      if (outs.find_equal(*c) != ReaderList::npos) continue;
      if (again)
        throw Error(pytext::format("Audit of the fusion pass: the removal of {} left {}, entered before, unlisted "
                                   "as a reader of {}",
                                   {pytext::repr(node_in->name()), pytext::repr(c->name()), pytext::repr(in)}));
      outs.push_back(c);
    }
  }
}

}  // namespace

void IRGraph::remove_node(NodeProto* node_in) {
  settle_positions(*this);
  Taken taken;
  remove_one(*this, node_in, true, taken);
  renumber(*this, taken);
}

int64_t IRGraph::remove_nodes(NodeSpan nodes_in) {
  settle_positions(*this);
  int64_t idx_max = -1;
  for (const NodeProto* n : nodes_in) idx_max = std::max(idx_max, index(*n));
  Taken taken;
  // A removal that throws leaves the index as the earlier removals made it.
  struct Renumber {
    IRGraph& g;
    const Taken& taken;
    ~Renumber() { renumber(g, taken); }
  } at_end{*this, taken};
  Batch batch;
  for (NodeProto* n : nodes_in) remove_one(*this, n, true, taken, nullptr, nullptr, &batch);
  return idx_max - static_cast<int64_t>(nodes_in.size());
}

namespace {

// Runs `edit(shifts, holes)` with the moves of the name index kept pending (written when the
// edit ends outside a pass's scope) and the list's slots made and left through holes.
template <class Edit>
auto loose_edit(IRGraph& ir, Edit edit) {
  std::optional<LoosePositions> own;
  if (!shifts_of(ir)) own.emplace(ir);
  Shifts* shifts = shifts_of(ir);
  // A removal or placement that throws leaves the index as the edits before it made it.
  struct Settle {
    IRGraph& g;
    Shifts& s;
    ~Settle() {
      if (s.piled_up(g)) s.fold(g);
    }
  } at_end{ir, *shifts};
  // Made after `at_end`, so the list is whole again before anything else happens.
  Holes holes(ir);
  auto result = edit(*shifts, holes);
  holes.close();
  return result;
}

}  // namespace

Replacement replace_nodes_loose(IRGraph& ir, IRGraph::NodeSpan removed, IRGraph::NodeSpan placed,
                                IRGraph::NodeSpan near_nodes) {
  int64_t idx_max = -1;
  for (const NodeProto* n : removed) idx_max = std::max(idx_max, ir.index(*n));
  return loose_edit(ir, [&](Shifts& shifts, Holes& holes) {
    Taken unused;
    Batch batch;
    for (NodeProto* n : removed) remove_one(ir, n, false, unused, &shifts, &holes, &batch);
    Replacement r;
    r.removed_at = idx_max - static_cast<int64_t>(removed.size());
    auto* list = ir.model.mutable_graph()->mutable_node();
    if (r.removed_at > -1 && r.removed_at < holes.size())
      r.after_removal = list->Mutable(static_cast<int>(holes.physical(r.removed_at)));
    r.placed_at = place_nodes(ir, placed, near_nodes, &shifts, &holes);
    return r;
  });
}

int64_t remove_nodes_loose(IRGraph& ir, IRGraph::NodeSpan nodes) { return replace_nodes_loose(ir, nodes, {}).removed_at; }

NodeProto* replace_node_in_place_loose(IRGraph& ir, NodeProto* node, const NodeProto& with) {
  return loose_edit(ir, [&](Shifts& shifts, Holes& holes) {
    const int64_t idx = ir.index(*node);
    if (idx < 0) throw KeyError(node->name());
    Taken unused;
    remove_one(ir, node, false, unused, &shifts, &holes);
    return place_node(ir, idx, with, &shifts, &holes);
  });
}

NodeProto* insert_node_loose(IRGraph& ir, int64_t idx, const NodeProto& node) {
  return loose_edit(ir, [&](Shifts& shifts, Holes& holes) { return place_node(ir, idx, node, &shifts, &holes); });
}

void IRGraph::_add_operand(const std::string& name, NodeProto* i_node, std::vector<NodeProto*>& o_nodes) {
  Adopter adopter(*this);
  add_operand(*this, name, i_node, o_nodes, adopter);
}

void IRGraph::_add_new_operands(NodeProto* node_in) {
  Adopter adopter(*this);
  NodeProto* n = adopter.own(node_in);
  for (const auto& in : n->input()) {
    if (in.empty()) continue;
    std::vector<NodeProto*> reader = {n};
    add_operand(*this, in, nullptr, reader, adopter);
  }
  for (const auto& out : n->output()) {
    std::vector<NodeProto*> readers;
    add_operand(*this, out, n, readers, adopter);
  }
}

// ---------------------------------------------------------------------------------------
// Swap-up marks

std::vector<std::string>& swap_ops() {
  static std::vector<std::string> ops;
  return ops;
}

void IRGraph::update_swap_up(bool just_rebuilt) {
  node_swap_up = {};
  const std::vector<std::string>& ops = swap_ops();
  static const std::vector<std::string> merge_types = {"Concat", "Add", "Mul", "Sub", "Div"};
  auto* list = model.mutable_graph()->mutable_node();
  const int n_nodes = list->size();
  // The kind of each node, asked by both walks: a swap op, a merge op, or both. The op
  // types are looked up in a table of both lists (whose strings outlive the call).
  constexpr uint8_t kSwap = 1, kMerge = 2;
  ViewTable<uint8_t> kinds(ops.size() + merge_types.size());
  for (const auto& op : ops) *kinds.try_emplace(op, 0).first |= kSwap;
  for (const auto& op : merge_types) *kinds.try_emplace(op, 0).first |= kMerge;
  std::vector<uint8_t> kind(static_cast<size_t>(n_nodes), 0);
  auto operand_of = [&](const std::string& name) -> Operand* {
    auto it = operands.find(name);
    return it == operands.end() ? nullptr : &it.value();
  };
  // Right after a rebuild its links stand for the list: the operand it linked a name with is
  // the one a look-up finds, and only the reads it did not link (empty names, constants) are
  // looked up.
  const bool linked = just_rebuilt && linked_at_.size() == static_cast<size_t>(n_nodes) + 1 &&
                      linked_at_.back() == linked_ops_.size();
  // VEXO_CHECK_LINKED_OPERANDS=1: every kept operand is looked up as well and must be the one
  // found.
  static const bool check_linked = [] {
    const char* v = std::getenv("VEXO_CHECK_LINKED_OPERANDS");
    return v && *v && std::string_view(v) != "0";
  }();
  if (linked && check_linked)
    for (int i = 0; i < n_nodes; ++i) {
      const NodeProto& n = list->Get(i);
      Operand* const* had = linked_ops_.data() + linked_at_[static_cast<size_t>(i)];
      if (linked_at_[static_cast<size_t>(i) + 1] - linked_at_[static_cast<size_t>(i)] !=
          static_cast<size_t>(n.output_size() + n.input_size()))
        throw Error("linked operands: node '" + n.name() + "' has another count of names than was linked");
      for (int k = 0; k < n.output_size(); ++k)
        if (had[k] != operand_of(n.output(k)))
          throw Error("linked operands: output '" + n.output(k) + "' of '" + n.name() + "' is not the one linked");
      for (int k = 0; k < n.input_size(); ++k)
        if (had[n.output_size() + k] && had[n.output_size() + k] != operand_of(n.input(k)))
          throw Error("linked operands: input '" + n.input(k) + "' of '" + n.name() + "' is not the one linked");
    }
  // The operands each node writes, and those a swap or merge node reads, in list order (the
  // names without one left out), found once for both walks: the marks change no entry's
  // place. Node i writes ops_of[at[2i] .. at[2i+1]) and reads ops_of[at[2i+1] .. at[2i+2]).
  // The look-ups, nearly all of the call's time, only read: the list is cut in two halves,
  // found side by side when the process may use two CPUs, each into its own piece (with its
  // ends counted from the piece's start), and the pieces are joined in list order.
  std::vector<size_t> at(2 * static_cast<size_t>(n_nodes) + 1, 0);
  constexpr int kHalves = 2;
  std::vector<Operand*> piece[kHalves];
  auto half_begin = [&](int64_t h) { return static_cast<int>(h * n_nodes / kHalves); };
  for_chunks(kHalves, 1, [&](int64_t first, int64_t last) {
    for (int64_t h = first; h < last; ++h) {
      std::vector<Operand*>& ops = piece[h];
      ops.reserve(2 * static_cast<size_t>(half_begin(h + 1) - half_begin(h)));
      for (int i = half_begin(h); i < half_begin(h + 1); ++i) {
        const NodeProto& n = list->Get(i);
        if (const uint8_t* k = kinds.find(n.op_type())) kind[static_cast<size_t>(i)] = *k;
        if (linked) {
          Operand* const* had = linked_ops_.data() + linked_at_[static_cast<size_t>(i)];
          ops.insert(ops.end(), had, had + n.output_size());
          at[2 * static_cast<size_t>(i) + 1] = ops.size();
          if (kind[static_cast<size_t>(i)]) {
            had += n.output_size();
            for (int k = 0; k < n.input_size(); ++k)
              if (Operand* op = had[k] ? had[k] : operand_of(n.input(k))) ops.push_back(op);
          }
        } else {
          for (const auto& out : n.output())
            if (Operand* op = operand_of(out)) ops.push_back(op);
          at[2 * static_cast<size_t>(i) + 1] = ops.size();
          if (kind[static_cast<size_t>(i)])
            for (const auto& in : n.input())
              if (Operand* op = operand_of(in)) ops.push_back(op);
        }
        at[2 * static_cast<size_t>(i) + 2] = ops.size();
      }
    }
  });
  std::vector<Operand*> ops_of;
  ops_of.reserve(piece[0].size() + piece[1].size());
  for (int h = 0; h < kHalves; ++h) {
    const size_t offset = ops_of.size();
    ops_of.insert(ops_of.end(), piece[h].begin(), piece[h].end());
    for (int i = half_begin(h); i < half_begin(h + 1); ++i) {
      at[2 * static_cast<size_t>(i) + 1] += offset;
      at[2 * static_cast<size_t>(i) + 2] += offset;
    }
  }
  auto outs_of = [&](int i) {
    return std::span<Operand* const>(ops_of.data() + at[2 * static_cast<size_t>(i)],
                                     ops_of.data() + at[2 * static_cast<size_t>(i) + 1]);
  };
  auto ins_of = [&](int i) {
    return std::span<Operand* const>(ops_of.data() + at[2 * static_cast<size_t>(i) + 1],
                                     ops_of.data() + at[2 * static_cast<size_t>(i) + 2]);
  };

  for (int i = 0; i < n_nodes; ++i) {
    const NodeProto& n = list->Get(i);
    const auto outs = outs_of(i);
    // More than one distinct consumer (as next_nodes counts them, equal nodes once): some
    // consumer differs from the first one.
    const NodeProto* first = nullptr;
    bool several = false;
    for (const Operand* op : outs) {
      for (const NodeProto* c : op->outputs) {
        if (!first)
          first = c;
        else if (!node_equal(*first, *c)) {
          several = true;
          break;
        }
      }
      if (several) break;
    }
    if (several) {
      for (Operand* op : outs) op->swap_up = 1;
      continue;
    }
    if (!(kind[static_cast<size_t>(i)] & kSwap)) continue;
    const auto ins = ins_of(i);
    if (ins.size() == 1 && ins[0]->swap_up == 1) {
      node_swap_up.push_back(n.name());
      for (Operand* op : outs) op->swap_up = 1;
    }
  }

  // The cancelled nodes leave the list in one pass at the end: a search of the list for each
  // would cost its length every time. Counted, as each cancellation takes one entry. Keyed
  // by views of the nodes' names, which nothing here changes; one flat table, as thousands
  // of nodes may be cancelled at each call.
  ViewTable<int> cancelled_names;
  for (int i = n_nodes - 1; i >= 0; --i) {
    const NodeProto& n = list->Get(i);
    const uint8_t k = kind[static_cast<size_t>(i)];
    if (k & kMerge) {
      // Equal names are one operand, so distinct operands are distinct names. Two or more
      // clear all their marks: one that differs from the first is enough to tell, where
      // gathering the distinct ones of a wide Concat would cost the square of its width.
      const auto ins = ins_of(i);
      if (std::any_of(ins.begin(), ins.end(), [&](const Operand* op) { return op != ins[0]; }))
        for (Operand* op : ins) op->swap_up = 0;
      continue;
    }
    if (!(k & kSwap)) continue;
    const auto outs = outs_of(i);
    const bool cancelled = std::any_of(outs.begin(), outs.end(), [](const Operand* op) { return op->swap_up == 0; });
    if (!cancelled) continue;
    ++*cancelled_names.try_emplace(n.name(), 0).first;
    for (Operand* op : ins_of(i)) op->swap_up = 0;
  }
  // Only node outputs are ever marked (the rest keep the fresh operands' 0): the record hears
  // of the outputs of each node whose marks moved since the last call, or that is new here
  // with a mark. A node gone since was reported as it went.
  if (touch_reporting_to(*this)) {
    std::vector<std::pair<const NodeProto*, uint64_t>> now;
    now.reserve(static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
      uint64_t mask = 0;
      const auto outs = outs_of(i);
      // Beyond 63 outputs the bits do not say which moved: such a node always counts.
      if (outs.size() > 63) mask = ~uint64_t{0};
      else
        for (size_t k = 0; k < outs.size(); ++k)
          if (outs[k]->swap_up) mask |= uint64_t{1} << k;
      now.emplace_back(&list->Get(i), mask);
    }
    std::sort(now.begin(), now.end());
    auto was = swap_masks_.begin();
    for (const auto& [n, mask] : now) {
      while (was != swap_masks_.end() && was->first < n) ++was;
      const bool had = was != swap_masks_.end() && was->first == n;
      if (had ? was->second == mask && mask != ~uint64_t{0} : mask == 0) continue;
      for (const auto& out : n->output()) report_touched_name(*this, out);
    }
    swap_masks_ = std::move(now);
  } else {
    swap_masks_.clear();
  }
  if (cancelled_names.empty()) return;
  std::erase_if(node_swap_up, [&](const std::string& name) {
    int* left = cancelled_names.find(name);
    if (!left || *left == 0) return false;
    --*left;
    return true;
  });
}

void IRGraph::set_swap_up(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (std::find(node_swap_up.begin(), node_swap_up.end(), n) == node_swap_up.end()) node_swap_up.push_back(n);
}

void IRGraph::ban_swap_up(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (std::find(node_ban_swap_up.begin(), node_ban_swap_up.end(), n) == node_ban_swap_up.end())
      node_ban_swap_up.push_back(n);
}

// ---------------------------------------------------------------------------------------
// Made names: the one check of a name against the graph (graph_names.h)

namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void gather_inner(const onnx::GraphProto& g, std::unordered_set<std::string>& out) {
  for (const auto& v : g.input()) out.insert(v.name());
  for (const auto& v : g.output()) out.insert(v.name());
  for (const auto& v : g.value_info()) out.insert(v.name());
  for (const auto& t : g.initializer()) out.insert(t.name());
  for (const auto& t : g.sparse_initializer()) out.insert(t.values().name());
  for (const auto& n : g.node()) {
    out.insert(n.name());
    out.insert(n.input().begin(), n.input().end());
    out.insert(n.output().begin(), n.output().end());
    for (const auto& a : n.attribute()) {
      if (a.has_g()) gather_inner(a.g(), out);
      for (const auto& sub : a.graphs()) gather_inner(sub, out);
    }
  }
}

// The record lives beside the graph, not in it: reading a const graph may make it. The
// record's runs of fresh names are not needed here, so an existing record is taken as it is.
NameRecord& record_of(const IRGraph& ir) {
  if (NameRecord* r = find_record(ir)) return *r;
  return name_record(const_cast<IRGraph&>(ir));
}

const std::unordered_set<std::string>& inner_names(const IRGraph& ir) {
  NameRecord& r = record_of(ir);
  if (!r.inner) {
    r.inner.emplace();
    for (const auto& n : ir.model.graph().node())
      for (const auto& a : n.attribute()) {
        if (a.has_g()) gather_inner(a.g(), *r.inner);
        for (const auto& sub : a.graphs()) gather_inner(sub, *r.inner);
      }
    r.inner->erase("");
  }
  return *r.inner;
}

bool in_graph(const IRGraph& ir, const std::string& n) {
  if (ir.nodes.count(n) || ir.operands.count(n) || ir.consts.count(n) || ir.inputs_with_const.count(n)) return true;
  if (ir.is_graph_input(n) || ir.is_graph_output(n)) return true;
  // The model's own lists also hold names an edit has put there since the last rebuild.
  return tensor_listed(ir, n) || inner_names(ir).count(n);
}

// The scope open on this thread; a scope costs no look-up, as the fusion pass opens one per try.
thread_local RewriteNames::Handed* open_scope = nullptr;

RewriteNames::Handed* handed_for(const IRGraph& ir) {
  return open_scope && open_scope->ir == &ir ? open_scope : nullptr;
}

// Taken in the graph, in its scope, or in a graph it is a branch of.
bool taken_in(const RewriteNames::Handed* h, const IRGraph& ir, const std::string& n) {
  if ((h && h->names.count(n)) || in_graph(ir, n)) return true;
  return h && h->enclosing && taken_in(h->enclosing_handed, *h->enclosing, n);
}

}  // namespace

bool name_borne(const IRGraph& ir, const std::string& name) { return taken_in(handed_for(ir), ir, name); }

std::string free_name(const IRGraph& ir, const std::string& wanted, NameSuffix suffix,
                      const std::vector<std::string>* avoid) {
  RewriteNames::Handed* h = handed_for(ir);
  auto avoided = [&](const std::string& n) { return avoid && listed(*avoid, n); };
  if (h && h->replaying) {
    if (h->replay_at < h->asked.size() && h->asked[h->replay_at].first == wanted &&
        !avoided(h->asked[h->replay_at].second))
      return h->asked[h->replay_at++].second;
    h->replaying = false;  // the run went another way: names are made afresh from here
  }
  auto taken = [&](const std::string& n) { return taken_in(h, ir, n) || avoided(n); };
  std::string candidate = wanted;
  if (suffix == NameSuffix::kPlus) {
    while (taken(candidate)) candidate += '+';
  } else if (taken(candidate)) {
    // The first free number: those the graph is known to bear are jumped over unseen, and
    // what the walk finds the graph bearing joins them. Names taken only by the scope or
    // `avoid` are passed over without being recorded, as they may never be placed.
    BorneRuns& runs = name_record(const_cast<IRGraph&>(ir)).numbered[wanted];
    for (int64_t i = past_borne(runs, 1);; i = past_borne(runs, i + 1)) {
      candidate = wanted + "_" + std::to_string(i);
      if (in_graph(ir, candidate))
        add_borne(runs, i);
      else if (!taken(candidate))
        break;
    }
  }
  if (h) {
    h->names.insert(candidate);
    h->asked.emplace_back(wanted, candidate);
  }
  return candidate;
}

std::string scoped_name(const IRGraph& ir, const std::string& request, const std::function<std::string()>& make,
                        const std::function<bool(const std::string&)>& avoid) {
  RewriteNames::Handed* h = handed_for(ir);
  if (h && h->replaying) {
    if (h->replay_at < h->asked.size() && h->asked[h->replay_at].first == request &&
        !avoid(h->asked[h->replay_at].second))
      return h->asked[h->replay_at++].second;
    h->replaying = false;
  }
  std::string name = make();
  if (h) {
    h->names.insert(name);
    h->asked.emplace_back(request, name);
  }
  return name;
}

RewriteNames::RewriteNames(const IRGraph& ir) : prev_(open_scope) {
  if (handed_for(ir)) {
    joined_ = true;
    return;
  }
  own_.ir = &ir;
  open_scope = &own_;
}

RewriteNames::RewriteNames(const IRGraph& ir, const IRGraph& enclosing) : RewriteNames(ir) {
  if (joined_) return;  // the scope already open on this graph keeps what it knows
  own_.enclosing = &enclosing;
  own_.enclosing_handed = prev_ && prev_->ir == &enclosing ? prev_ : nullptr;
}

RewriteNames::~RewriteNames() {
  if (!joined_) open_scope = prev_;
}

void RewriteNames::again() {
  Handed* h = joined_ ? prev_ : &own_;
  h->replaying = true;
  h->replay_at = 0;
}

}  // namespace vexo
