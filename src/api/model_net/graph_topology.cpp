// The graph's producer and consumer queries, read from the operand records that rebuild
// links and the edits keep in step. They ask nothing of the edits, so the reader index the
// edits report to can ask them.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/model_net/read_record.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool holds_equal(const std::vector<NodeProto*>& list, const NodeProto& n) {
  return std::any_of(list.begin(), list.end(), [&](const NodeProto* o) { return node_equal(*o, n); });
}

}  // namespace

ReaderList& IRGraph::next_nodes(const std::string& name) {
  if (ReadRecord* r = read_record_of(*this)) {
    r->names.push_back(name);
    if (auto it = operands.find(name); it != operands.end())
      for (NodeProto* c : it->second.outputs) r->nodes.push_back(c);
  }
  if (auto it = operands.find(name); it != operands.end()) return it.value().outputs;
  // One shared empty list, emptied on every hand-out: what a caller appended to it never
  // shows up in a later answer.
  thread_local ReaderList none;
  none.clear();
  return none;
}

std::vector<NodeProto*> IRGraph::next_nodes(const NodeProto& node) const {
  note_asked_node(*this, &node);
  std::vector<NodeProto*> out;
  // Each reader once, by identity: the two branches of an If often hold equal nodes (an
  // Identity of the same outer name), and each is a reader that a renaming must reach.
  std::unordered_set<const NodeProto*> seen;
  for (const auto& name : node.output()) {
    auto it = operands.find(name);
    if (it == operands.end()) continue;
    for (NodeProto* c : it->second.outputs)
      if (seen.insert(c).second) out.push_back(c);
  }
  if (ReadRecord* r = read_record_of(*this)) r->nodes.insert(r->nodes.end(), out.begin(), out.end());
  return out;
}

std::optional<NodeProto*> IRGraph::only_next_node(const NodeProto& node) const {
  // The answer rests on every reader of the node's outputs: they are the names' readers,
  // which a touch of any of them reaches; the one it hands out is read on.
  note_asked_node(*this, &node);
  // A consumer equal to the first is the entry next_nodes would drop as a repeat; any other
  // would be a second entry.
  NodeProto* first = nullptr;
  for (const auto& name : node.output()) {
    auto it = operands.find(name);
    if (it == operands.end()) continue;
    for (NodeProto* c : it->second.outputs) {
      if (!first)
        first = c;
      else if (!node_equal(*first, *c))
        return std::nullopt;
    }
  }
  note_read_node(*this, first);
  return first;
}

std::vector<NodeProto*> IRGraph::pre_nodes(const std::string& name) const {
  // The empty name is an omitted optional input, no tensor: the record of that name holds
  // whichever node left one of its own outputs out, which produces nothing for the reader.
  if (name.empty()) return {};
  note_read_name(*this, name);
  if (auto it = operands.find(name); it != operands.end() && it->second.input) {
    note_read_node(*this, it->second.input);
    return {it->second.input};
  }
  return {};
}

std::vector<NodeProto*> IRGraph::pre_nodes(const NodeProto& node) const {
  note_asked_node(*this, &node);
  std::vector<NodeProto*> out;
  // Equal nodes have equal names: past a few producers (a Concat of thousands of branches)
  // only those of the same name are compared, which a scan of `out` per input made square.
  std::unordered_multimap<std::string_view, const NodeProto*> by_name;
  auto held = [&](const NodeProto& p) {
    if (out.size() <= 16) return holds_equal(out, p);
    if (by_name.empty())
      for (const NodeProto* o : out) by_name.emplace(o->name(), o);
    const auto [from, to] = by_name.equal_range(p.name());
    return std::any_of(from, to, [&](const auto& e) { return node_equal(*e.second, p); });
  };
  for (const auto& name : node.input()) {
    if (name.empty()) continue;  // an omitted optional input, as above
    auto it = operands.find(name);
    if (it == operands.end() || !it->second.input) continue;
    if (held(*it->second.input)) continue;
    out.push_back(it->second.input);
    if (!by_name.empty()) by_name.emplace(out.back()->name(), out.back());
  }
  if (ReadRecord* r = read_record_of(*this)) r->nodes.insert(r->nodes.end(), out.begin(), out.end());
  return out;
}

bool IRGraph::is_invalid(const std::string& name) {
  note_read_name(*this, name);
  if (!next_nodes(name).empty()) return false;
  return std::find(outputs.begin(), outputs.end(), name) == outputs.end();
}

}  // namespace vexo
