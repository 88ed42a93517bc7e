// The positions of the graph's nodes and tensor-list entries as its edits left them: the
// name index with the moves a fusion pass keeps pending applied (see graph_edit_loose.h).
// The reader index and the edits both ask here; neither is asked in turn.
#include <atomic>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_positions.h"
#include "api/model_net/read_record.h"

namespace vexo {

using onnx::NodeProto;

namespace positions {

namespace {

// The pending moves of the graphs fusion passes are editing. A pass may hand work to other
// threads, whose lookups must see the same moves, so the list is shared; `n_pending` spares
// every lookup outside a pass the lock.
std::mutex shifts_mutex;
std::atomic<size_t> n_pending{0};
std::vector<std::pair<const IRGraph*, std::unique_ptr<Shifts>>> pending_shifts;

}  // namespace

Shifts* shifts_of(const IRGraph& g) {
  if (n_pending.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(shifts_mutex);
  for (auto& [graph, s] : pending_shifts)
    if (graph == &g) return s.get();
  return nullptr;
}

}  // namespace positions

using positions::n_pending;
using positions::pending_shifts;
using positions::Shifts;
using positions::shifts_mutex;
using positions::shifts_of;
using positions::TensorLists;

bool graph_owns(const IRGraph& ir, const NodeProto* p) {
  const auto& list = ir.model.graph().node();
  if (const int64_t at = ir.index(p->name()); at >= 0) {
    if (at < list.size() && &list.Get(static_cast<int>(at)) == p) return true;
  }
  if (Shifts* s = shifts_of(ir)) return s->owned.holds(ir, p);
  for (const auto& n : list)
    if (&n == p) return true;
  for (const auto& r : ir.removed_nodes)
    if (r.get() == p) return true;
  return false;
}

int64_t IRGraph::index(const NodeProto& node) const { return index(node.name()); }

int64_t IRGraph::index(const std::string& node_name) const {
  int64_t at;
  if (const Shifts* s = shifts_of(*this)) {
    at = s->position(*this, node_name);
  } else {
    auto it = nodes.find(node_name);
    at = it == nodes.end() ? -1 : it->second;
  }
  // A position moves with every edit in front of it, but the order of the nodes that stay
  // does not (the fusion pass's memo checks that across its rebuilds): the callers look a
  // node up or compare two places, which rests on the node found. A name the list lacks
  // may be taken by a node placed later, which no record sees.
  if (ReadRecord* r = read_record_of(*this)) {
    if (at >= 0 && at < node->size() && node->Get(static_cast<int>(at)).name() == node_name)
      r->nodes.push_back(&node->Get(static_cast<int>(at)));
    else
      note_unrecordable_read();
  }
  return at;
}

void settle_positions(IRGraph& ir) {
  if (Shifts* s = shifts_of(ir)) s->fold(ir);
}

namespace {

template <class List>
int scan_for(const List& list, const std::string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (list.Get(i).name() == name) return i;
  return -1;
}

// The first place of `name` in `list`, one of the model's lists, from the index `which`
// picks out of the scope's when a scope lives.
template <class List, class Which>
int first_in(const IRGraph& ir, const List& list, const std::string& name, Which which) {
  if (Shifts* s = shifts_of(ir)) {
    std::lock_guard<std::mutex> lock(s->lists.mutex);
    return which(s->lists).find(list, name);
  }
  return scan_for(list, name);
}

}  // namespace

int first_value_info(const IRGraph& ir, const std::string& name) {
  return first_in(ir, ir.model.graph().value_info(), name, [](TensorLists& l) -> auto& { return l.value_info; });
}

int first_graph_input(const IRGraph& ir, const std::string& name) {
  return first_in(ir, ir.model.graph().input(), name, [](TensorLists& l) -> auto& { return l.input; });
}

int first_graph_output(const IRGraph& ir, const std::string& name) {
  return first_in(ir, ir.model.graph().output(), name, [](TensorLists& l) -> auto& { return l.output; });
}

int first_initializer(const IRGraph& ir, const std::string& name) {
  return first_in(ir, ir.model.graph().initializer(), name, [](TensorLists& l) -> auto& { return l.initializer; });
}

bool tensor_listed(const IRGraph& ir, const std::string& name) {
  const onnx::GraphProto& g = ir.model.graph();
  if (Shifts* s = shifts_of(ir)) {
    TensorLists& l = s->lists;
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.input.find(g.input(), name) >= 0 || l.output.find(g.output(), name) >= 0 ||
           l.value_info.find(g.value_info(), name) >= 0 || l.initializer.find(g.initializer(), name) >= 0;
  }
  return scan_for(g.input(), name) >= 0 || scan_for(g.output(), name) >= 0 || scan_for(g.value_info(), name) >= 0 ||
         scan_for(g.initializer(), name) >= 0;
}

void forget_tensor_lists(const IRGraph& ir) {
  if (Shifts* s = shifts_of(ir)) {
    {
      std::lock_guard<std::mutex> lock(s->lists.mutex);
      s->lists.clear();
    }
    s->owned.clear();
  }
}

LoosePositions::LoosePositions(IRGraph& ir) : ir_(ir) {
  if (Shifts* s = shifts_of(ir)) {
    ++s->scopes;
    return;
  }
  std::lock_guard<std::mutex> lock(shifts_mutex);
  pending_shifts.emplace_back(&ir, std::make_unique<Shifts>());
  pending_shifts.back().second->scopes = 1;
  n_pending.store(pending_shifts.size(), std::memory_order_release);
}

LoosePositions::~LoosePositions() {
  Shifts* s = shifts_of(ir_);
  if (!s) return;
  s->fold(ir_);
  if (--s->scopes > 0) return;
  std::lock_guard<std::mutex> lock(shifts_mutex);
  std::erase_if(pending_shifts, [&](const auto& entry) { return entry.first == &ir_; });
  n_pending.store(pending_shifts.size(), std::memory_order_release);
}

}  // namespace vexo
