/*
 * Decides whether a name is taken and makes free ones, from the graph's indexes, the model's
 * lists, the names inside nested graphs and a NameRecord kept for the graph. The scopes share that
 * record through its depth count. While the depth is above zero, free_name notes each new name
 * with its request, and after again() it serves those notes in order. The end of the outermost
 * scope clears them.
 */
#include "api/model_net/graph_names.h"

#include <algorithm>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/name_record.h"

namespace vexo {

namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Also gathers empty names, such as those of omitted inputs; inner_names takes them out.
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

// The record lives beside the graph, not in it: reading a const graph may make it.
NameRecord& record_of(const IRGraph& ir) { return name_record(const_cast<IRGraph&>(ir)); }

// Walks the nested graphs on the first question only; later ones read the kept set.
const std::unordered_set<std::string>& inner_names(const IRGraph& ir, NameRecord& r) {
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

bool in_graph(const IRGraph& ir, const std::string& n, NameRecord& r) {
  if (ir.nodes.count(n) || ir.operands.count(n) || ir.consts.count(n) || ir.inputs_with_const.count(n)) return true;
  if (listed(ir.inputs, n) || listed(ir.outputs, n)) return true;
  // The model's own lists also hold names an edit has put there since the last rebuild.
  return tensor_listed(ir, n) || inner_names(ir, r).count(n);
}

}  // namespace

bool name_borne(const IRGraph& ir, const std::string& name) {
  NameRecord& r = record_of(ir);
  return r.handed.count(name) || in_graph(ir, name, r);
}

std::string free_name(const IRGraph& ir, const std::string& wanted, NameSuffix suffix,
                      const std::vector<std::string>* avoid) {
  NameRecord& r = record_of(ir);
  auto avoided = [&](const std::string& n) { return avoid && listed(*avoid, n); };
  // A replayed name skips the taken test, which it would fail because the first run recorded it.
  // The request must equal the one at this place in the list; the suffix kind is not compared.
  if (r.replaying) {
    if (r.replay_at < r.asked.size() && r.asked[r.replay_at].first == wanted && !avoided(r.asked[r.replay_at].second))
      return r.asked[r.replay_at++].second;
    r.replaying = false;  // the run went another way: names are made afresh from here
  }
  auto taken = [&](const std::string& n) { return r.handed.count(n) || in_graph(ir, n, r) || avoided(n); };
  std::string candidate = wanted;
  if (suffix == NameSuffix::kPlus) {
    while (taken(candidate)) candidate += '+';
  } else {
    // The number is put on `wanted`, not on the last candidate: with "conv" and "conv_1" taken the
    // result is "conv_2". The kPlus form grows instead, from "conv+" to "conv++".
    for (int64_t i = 1; taken(candidate); ++i) candidate = wanted + "_" + std::to_string(i);
  }
  if (r.depth > 0) {
    r.handed.insert(candidate);
    r.asked.emplace_back(wanted, candidate);
  }
  return candidate;
}

namespace {

// The depth stays as it is, so a scope that is open remains open.
void forget_handed(NameRecord& r) {
  r.handed.clear();
  r.asked.clear();
  r.replay_at = 0;
  r.replaying = false;
}

}  // namespace

RewriteNames::RewriteNames(const IRGraph& ir) : ir_(ir) { ++record_of(ir).depth; }

RewriteNames::~RewriteNames() {
  // A rebuild inside the scope drops the record with what it had handed out.
  NameRecord* r = existing_name_record(ir_);
  // A record made afresh after such a drop starts without this scope's count, so there is nothing
  // to take back.
  if (!r || r->depth == 0) return;
  if (--r->depth == 0) forget_handed(*r);
}

// The handed names stay recorded, so a request that leaves the replay still avoids them.
void RewriteNames::again() {
  NameRecord& r = record_of(ir_);
  r.replaying = true;
  r.replay_at = 0;
}

// Names given so far can be given again, unless the graph has come to bear them.
void RewriteNames::restart() { forget_handed(record_of(ir_)); }

}  // namespace vexo
