#include "api/pass_driver/name_limit.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_names.h"
#include "api/model_net/read_record.h"
#include "api/pass_driver/pass_helpers.h"
#include "common/log.h"

namespace vexo {

namespace {

constexpr int64_t kLimitLen = 128;

// Lengths and cuts count code points, so a cut never splits a character.
size_t n_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool too_long(const std::string& s) { return n_chars(s) >= static_cast<size_t>(kLimitLen); }

// Moved as a dict would by d[to] = d.pop(from): an entry already under `to` keeps its place.
template <class Map>
void rekey(Map& m, const std::string& from, const std::string& to) {
  auto it = m.find(from);
  if (it == m.end()) return;
  auto value = std::move(it.value());
  m.erase(it);
  m.insert_or_assign(to, std::move(value));
}

// A branch or body graph reads the outer graph's tensors by name: it follows their new
// names, or it would read tensors that are no longer there.
void rename_in_subgraphs(onnx::GraphProto& g, const std::unordered_map<std::string, std::string>& renamed) {
  auto follow = [&](std::string* name) {
    if (auto it = renamed.find(*name); it != renamed.end()) *name = it->second;
  };
  for (auto& node : *g.mutable_node()) {
    for (auto& a : *node.mutable_attribute()) {
      std::vector<onnx::GraphProto*> subs;
      if (a.has_g()) subs.push_back(a.mutable_g());
      for (auto& sg : *a.mutable_graphs()) subs.push_back(&sg);
      for (onnx::GraphProto* sub : subs) {
        for (auto& n : *sub->mutable_node()) {
          for (auto& i : *n.mutable_input()) follow(&i);
          for (auto& o : *n.mutable_output()) follow(&o);
        }
        for (auto* vis : {sub->mutable_input(), sub->mutable_output(), sub->mutable_value_info()})
          for (auto& v : *vis) follow(v.mutable_name());
        for (auto& t : *sub->mutable_initializer()) follow(t.mutable_name());
        rename_in_subgraphs(*sub, renamed);
      }
    }
  }
}

}  // namespace

QuantRenamer quant_renamer(QuantTab& tab) {
  return QuantRenamer{[&tab](const std::string& n) { return tab.contains(n); },
                      [&tab](const std::string& from, const std::string& to) { move_par(tab, to, from); }};
}

namespace {

// Each long name's position in its base's list, kept beside the map through one run: a walk
// that looked each name up in its list would take time growing with the names on one base
// (a long common prefix, as deep exported networks carry).
using NamePositions = std::unordered_map<std::string, size_t>;

std::string limit_name_at(IRGraph& ir, const std::string& name, NameMap& map_name, int64_t limit_len,
                          const QuantRenamer& quant_tab, NamePositions* positions) {
  const size_t base_len = static_cast<size_t>(std::max<int64_t>(limit_len - 5, 0));
  const std::string base = leading_chars(name, base_len);
  auto& names = map_name[base];
  size_t pos = 0;
  if (positions) {
    auto [it, added] = positions->try_emplace(name, names.size());
    if (added) names.push_back(name);
    pos = it->second;
  } else {
    pos = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    if (pos == names.size()) names.push_back(name);
  }
  auto numbered = [&] { return base + "__" + std::to_string(pos); };
  std::string new_name = numbered();
  while (ir.consts.contains(new_name) || ir.operands.contains(new_name)) {
    // The name being placed is the last of its list here; a placeholder moves it on by one.
    names.insert(names.end() - 1, std::string());
    if (positions)
      pos = (*positions)[name] = names.size() - 1;
    else
      pos = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    new_name = numbered();
  }
  if (quant_tab.has && quant_tab.has(name)) quant_tab.move(name, new_name);
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) rekey(*ir.dynamic_shapes, name, new_name);
  if (ir.dynamic_diff && !ir.dynamic_diff->empty()) rekey(*ir.dynamic_diff, name, new_name);
  return new_name;
}

}  // namespace

std::string _limit_name(IRGraph& ir, const std::string& name, NameMap& map_name, int64_t limit_len,
                        const QuantRenamer& quant_tab) {
  return limit_name_at(ir, name, map_name, limit_len, quant_tab, nullptr);
}

void _limit_model_names(IRGraph& ir, const QuantRenamer& quant_tab) {
  NameMap map_name;
  NamePositions positions;
  bool rename = false;
  auto* g = ir.model.mutable_graph();
  std::unordered_map<std::string, std::string> renamed;
  auto shorten = [&](std::string* field) {
    const std::string old = *field;
    *field = limit_name_at(ir, old, map_name, kLimitLen, quant_tab, &positions);
    renamed.try_emplace(old, *field);
    rename = true;
  };
  // Annotation constants and inputs keep their names (below), so their uses keep them too:
  // renaming only the uses would cut the nodes off their data. So do the model's inputs
  // and outputs: the caller's input metadata, feeds and reference outputs know them by the
  // user's names, and a build would look for them under the new ones.
  std::unordered_set<std::string> kept, inits;
  for (const auto& init : g->initializer()) {
    inits.insert(init.name());
    if (too_long(init.name()) && _is_quant_annotation(init.name())) kept.insert(init.name());
  }
  // A constant that the graph also lists as an input is none of the caller's inputs.
  for (const auto& inf : g->input())
    if (too_long(inf.name()) && !inits.contains(inf.name())) kept.insert(inf.name());
  for (const auto& inf : g->output())
    if (too_long(inf.name())) kept.insert(inf.name());
  // So do the tensors the caller places with op_target: the build checks and expands its
  // keys against the graph after this pass.
  if (ir.op_target)
    for (const auto& [key, target] : *ir.op_target)
      if (too_long(key)) kept.insert(key);
  for (auto& node : *g->mutable_node()) {
    for (auto& n : *node.mutable_input())
      if (too_long(n) && !kept.contains(n)) shorten(&n);
    for (auto& n : *node.mutable_output())
      if (too_long(n) && !kept.contains(n)) shorten(&n);
  }
  // Annotation constants keep their names as initializers and graph inputs.
  for (auto& init : *g->mutable_initializer()) {
    if (!too_long(init.name()) || _is_quant_annotation(init.name()) || kept.contains(init.name())) continue;
    const std::string old = init.name();
    const std::string new_name = limit_name_at(ir, old, map_name, kLimitLen, quant_tab, &positions);
    if (ir.initializer_dat) rekey(*ir.initializer_dat, old, new_name);
    init.set_name(new_name);
    renamed.try_emplace(old, new_name);
    rename = true;
  }
  for (auto& inf : *g->mutable_input())
    if (too_long(inf.name()) && !kept.contains(inf.name()) && !_is_quant_annotation(inf.name()))
      shorten(inf.mutable_name());
  for (auto& inf : *g->mutable_value_info())
    if (too_long(inf.name()) && !kept.contains(inf.name())) shorten(inf.mutable_name());
  if (!rename) return;
  // The names above were written in place, past the graph's record of its edits: what was
  // kept by that record (the fusion pass's inference digests) no longer stands.
  report_touched_all(ir);
  rename_in_subgraphs(*g, renamed);
  VEXOLog::d("limit model tensor name to 128!");
  VEXOLog::d("");
  ir.rebuild(true);
}

void _limit_model_names(IRGraph& ir, QuantTab& quant_tab) { _limit_model_names(ir, quant_renamer(quant_tab)); }

}  // namespace vexo
