// Tensor dependency maps: for each produced tensor and each node, every tensor upstream of
// it. Making them copies the node list's names into one buffer and its reads into one flat
// list, each read with the entry that had made the name by then; the sets themselves are
// walked on demand. A name's id is the order in which a node first read it, the order the
// names of a set come in.
#include <algorithm>
#include <bit>
#include <functional>
#include <unordered_map>

#include "api/model_net/read_record.h"
#include "api/model_net/ir_graph.h"

namespace vexo {

namespace {

using Bits = DependencyMaps::Bits;

void set_bit(Bits& bits, uint32_t id) { bits[id / 64] |= uint64_t{1} << (id % 64); }

size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

void DependencyMaps::clear() {
  // The storage stays for the next making: the fusion pass makes the maps at every rebuild.
  text_.clear();
  syms_.clear();
  std::fill(slots_.begin(), slots_.end(), 0u);
  read_syms_.clear();
  reads_.clear();
  read_end_.clear();
  tensor_order_.clear();
  node_order_.clear();
}

const DependencyMaps::Sym* DependencyMaps::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash_of(name) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return nullptr;
    const Sym& s = syms_[slot - 1];
    if (text(s) == name) return &s;
  }
}

uint32_t DependencyMaps::intern(std::string_view name) {
  // Kept at most half full, so a probe ends soon at a free slot.
  if (2 * (syms_.size() + 1) > slots_.size()) {
    const size_t size = std::max<size_t>(1024, 2 * slots_.size());
    slots_.assign(size, 0u);
    for (size_t k = 0; k < syms_.size(); ++k) {
      size_t i = hash_of(text(syms_[k])) & (size - 1);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = hash_of(name) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask)
    if (text(syms_[slots_[i] - 1]) == name) return slots_[i] - 1;
  Sym s;
  s.off = static_cast<uint32_t>(text_.size());
  s.len = static_cast<uint32_t>(name.size());
  text_.append(name);
  syms_.push_back(s);
  slots_[i] = static_cast<uint32_t>(syms_.size());
  return static_cast<uint32_t>(syms_.size() - 1);
}

void DependencyMaps::add_tensor(std::string_view name, int32_t entry) {
  const uint32_t k = intern(name);
  Sym& s = syms_[k];
  if (s.tensor == kAbsent) tensor_order_.push_back(k);
  s.tensor = entry;
}

void DependencyMaps::add_node(std::string_view name, int32_t entry) {
  const uint32_t k = intern(name);
  Sym& s = syms_[k];
  if (s.node == kAbsent) node_order_.push_back(k);
  s.node = entry;
}

void DependencyMaps::add_read(std::string_view name, int32_t entry) {
  const uint32_t k = intern(name);
  Sym& s = syms_[k];
  if (s.id < 0) {
    s.id = static_cast<int32_t>(read_syms_.size());
    s.first_reader = entry;
    read_syms_.push_back(k);
  }
  reads_.push_back({k, s.tensor >= 0 ? s.tensor : kNoEntry});
}

std::string_view DependencyMaps::name_of(uint32_t id) const { return text(syms_[read_syms_[id]]); }

bool DependencyMaps::reaches(int32_t entry, const Sym& dep) const {
  // Only entries from the first reader of `dep` on can read it, and an entry's upstream
  // entries all come before it, so the walk stays between the two.
  const int32_t floor = dep.first_reader;
  if (dep.id < 0 || entry < floor) return false;
  const uint32_t target = static_cast<uint32_t>(&dep - syms_.data());
  std::vector<bool> seen(static_cast<size_t>(entry - floor) + 1, false);
  std::vector<int32_t> stack{entry};
  seen[static_cast<size_t>(entry - floor)] = true;
  while (!stack.empty()) {
    const int32_t e = stack.back();
    stack.pop_back();
    for (uint32_t r = e ? read_end_[static_cast<size_t>(e) - 1] : 0; r < read_end_[static_cast<size_t>(e)]; ++r) {
      const Read& read = reads_[r];
      if (read.sym == target) return true;
      if (read.above >= floor && !seen[static_cast<size_t>(read.above - floor)]) {
        seen[static_cast<size_t>(read.above - floor)] = true;
        stack.push_back(read.above);
      }
    }
  }
  return false;
}

std::vector<std::string> DependencyMaps::upstream(int32_t entry) const {
  std::vector<std::string> out;
  if (entry < 0) return out;
  std::vector<bool> seen(static_cast<size_t>(entry) + 1, false);
  Bits ids((read_syms_.size() + 63) / 64, 0);
  std::vector<int32_t> stack{entry};
  seen[static_cast<size_t>(entry)] = true;
  while (!stack.empty()) {
    const int32_t e = stack.back();
    stack.pop_back();
    for (uint32_t r = e ? read_end_[static_cast<size_t>(e) - 1] : 0; r < read_end_[static_cast<size_t>(e)]; ++r) {
      const Read& read = reads_[r];
      set_bit(ids, static_cast<uint32_t>(syms_[read.sym].id));
      if (read.above >= 0 && !seen[static_cast<size_t>(read.above)]) {
        seen[static_cast<size_t>(read.above)] = true;
        stack.push_back(read.above);
      }
    }
  }
  for (size_t w = 0; w < ids.size(); ++w)
    for (uint64_t word = ids[w]; word; word &= word - 1)
      out.emplace_back(name_of(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word)))));
  return out;
}

bool DependencyMaps::tensor_depends_on(const std::string& tensor, const std::string& dep) const {
  note_unrecordable_read();  // the maps hold the whole graph
  const Sym* t = find(tensor);
  const Sym* d = find(dep);
  return t && d && t->tensor >= 0 && reaches(t->tensor, *d);
}

bool DependencyMaps::node_depends_on(const std::string& node, const std::string& dep) const {
  note_unrecordable_read();  // the maps hold the whole graph
  const Sym* n = find(node);
  const Sym* d = find(dep);
  return n && d && n->node >= 0 && reaches(n->node, *d);
}

bool DependencyMaps::one_depends_on_another(const std::vector<std::pair<std::string, std::string>>& members) const {
  note_unrecordable_read();  // the maps hold the whole graph
  // A few members are asked pair by pair: each walk stays above the tensor's first reader,
  // where one walk for all would mark the whole list.
  if (members.size() <= 8) {
    for (size_t a = 0; a < members.size(); ++a)
      for (size_t b = 0; b < members.size(); ++b)
        if (a != b && node_depends_on(members[a].first, members[b].second)) return true;
    return false;
  }
  // The tensors' symbols (those some node reads), with how many members give each.
  std::unordered_map<uint32_t, size_t> given;
  std::vector<int64_t> own(members.size(), -1);
  for (size_t i = 0; i < members.size(); ++i) {
    const Sym* d = find(members[i].second);
    if (!d || d->id < 0) continue;
    own[i] = d - syms_.data();
    ++given[static_cast<uint32_t>(own[i])];
  }
  if (given.empty()) return false;
  std::vector<size_t> walked(read_end_.size(), 0);  // the member whose walk last passed an entry, plus one
  std::vector<int32_t> stack;
  for (size_t i = 0; i < members.size(); ++i) {
    const Sym* n = find(members[i].first);
    if (!n || n->node < 0) continue;
    stack.assign(1, n->node);
    walked[static_cast<size_t>(n->node)] = i + 1;
    while (!stack.empty()) {
      const int32_t e = stack.back();
      stack.pop_back();
      for (uint32_t r = e ? read_end_[static_cast<size_t>(e) - 1] : 0; r < read_end_[static_cast<size_t>(e)]; ++r) {
        const Read& read = reads_[r];
        if (auto g = given.find(read.sym); g != given.end() && (static_cast<int64_t>(read.sym) != own[i] || g->second > 1))
          return true;
        if (read.above >= 0 && walked[static_cast<size_t>(read.above)] != i + 1) {
          walked[static_cast<size_t>(read.above)] = i + 1;
          stack.push_back(read.above);
        }
      }
    }
  }
  return false;
}

std::optional<std::vector<std::string>> DependencyMaps::tensor_deps(const std::string& tensor) const {
  note_unrecordable_read();  // the maps hold the whole graph
  const Sym* t = find(tensor);
  if (!t || t->tensor == kAbsent) return std::nullopt;
  return upstream(t->tensor);
}

std::optional<std::vector<std::string>> DependencyMaps::node_deps(const std::string& node) const {
  note_unrecordable_read();  // the maps hold the whole graph
  const Sym* n = find(node);
  if (!n || n->node == kAbsent) return std::nullopt;
  return upstream(n->node);
}

std::vector<DependencyMaps::Key> DependencyMaps::tensor_keys() const {
  note_unrecordable_read();  // the maps hold the whole graph
  std::vector<Key> out;
  out.reserve(tensor_order_.size());
  for (uint32_t k : tensor_order_) out.push_back({text(syms_[k]), syms_[k].tensor});
  return out;
}

std::vector<DependencyMaps::Key> DependencyMaps::node_keys() const {
  note_unrecordable_read();  // the maps hold the whole graph
  std::vector<Key> out;
  out.reserve(node_order_.size());
  for (uint32_t k : node_order_) out.push_back({text(syms_[k]), syms_[k].node});
  return out;
}

std::vector<Bits> DependencyMaps::entry_sets() const {
  note_unrecordable_read();  // the maps hold the whole graph
  std::vector<Bits> sets(read_end_.size());
  for (size_t e = 0; e < read_end_.size(); ++e) {
    size_t words = 0;
    const uint32_t begin = e ? read_end_[e - 1] : 0;
    for (uint32_t r = begin; r < read_end_[e]; ++r) {
      const Read& read = reads_[r];
      words = std::max(words, static_cast<size_t>(syms_[read.sym].id) / 64 + 1);
      if (read.above >= 0) words = std::max(words, sets[static_cast<size_t>(read.above)].size());
    }
    Bits& deps = sets[e];
    deps.assign(words, 0);
    for (uint32_t r = begin; r < read_end_[e]; ++r) {
      const Read& read = reads_[r];
      set_bit(deps, static_cast<uint32_t>(syms_[read.sym].id));
      if (read.above >= 0) {
        const Bits& above = sets[static_cast<size_t>(read.above)];
        for (size_t i = 0; i < above.size(); ++i) deps[i] |= above[i];
      }
    }
  }
  return sets;
}

void IRGraph::create_tensor_dependency_map() {
  DependencyMaps& maps = dependency_maps;
  maps.clear();
  for (const auto& name : inputs) maps.add_tensor(name, DependencyMaps::kNoEntry);
  for (const auto& [name, pos] : consts) maps.add_tensor(name, DependencyMaps::kNoEntry);
  int32_t entry = 0;
  for (const auto& n : model.graph().node()) {
    // The reads first: a node that writes a name it reads sees the name's earlier maker.
    for (const auto& in : n.input()) maps.add_read(in, entry);
    maps.end_entry();
    for (const auto& out : n.output()) maps.add_tensor(out, entry);
    maps.add_node(n.name(), entry);
    ++entry;
  }
}

}  // namespace vexo
