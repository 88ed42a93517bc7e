// Tensor dependency maps: for each produced tensor and each node, every tensor upstream of
// it. Names are interned once and the sets are bit sets over their ids, so a long chain
// costs a few words per entry rather than a list of all the names above it; a node and its
// outputs share one set.
#include <algorithm>
#include <bit>

#include "api/model_net/ir_graph.h"

namespace vexo {

namespace {

using Bits = DependencyMaps::Bits;

void set_bit(Bits& bits, uint32_t id) {
  const size_t word = id / 64;
  if (bits.size() <= word) bits.resize(word + 1, 0);
  bits[word] |= uint64_t{1} << (id % 64);
}

bool test_bit(const Bits& bits, uint32_t id) {
  const size_t word = id / 64;
  return word < bits.size() && ((bits[word] >> (id % 64)) & 1);
}

void or_into(Bits& dst, const Bits& src) {
  if (dst.size() < src.size()) dst.resize(src.size(), 0);
  for (size_t i = 0; i < src.size(); ++i) dst[i] |= src[i];
}

}  // namespace

void DependencyMaps::clear() {
  tensors.clear();
  nodes.clear();
  names_.clear();
  ids_.clear();
}

uint32_t DependencyMaps::intern(const std::string& name) {
  auto [it, added] = ids_.try_emplace(name, static_cast<uint32_t>(names_.size()));
  if (added) names_.push_back(name);
  return it->second;
}

std::optional<uint32_t> DependencyMaps::id(const std::string& name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool DependencyMaps::tensor_depends_on(const std::string& tensor, const std::string& dep) const {
  auto it = tensors.find(tensor);
  auto dep_id = id(dep);
  return it != tensors.end() && dep_id && test_bit(*it->second, *dep_id);
}

bool DependencyMaps::node_depends_on(const std::string& node, const std::string& dep) const {
  auto it = nodes.find(node);
  auto dep_id = id(dep);
  return it != nodes.end() && dep_id && test_bit(*it->second, *dep_id);
}

std::optional<std::vector<std::string>> DependencyMaps::tensor_deps(const std::string& tensor) const {
  auto it = tensors.find(tensor);
  if (it == tensors.end()) return std::nullopt;
  return names(*it->second);
}

std::optional<std::vector<std::string>> DependencyMaps::node_deps(const std::string& node) const {
  auto it = nodes.find(node);
  if (it == nodes.end()) return std::nullopt;
  return names(*it->second);
}

std::vector<std::string> DependencyMaps::names(const Bits& bits) const {
  std::vector<std::string> out;
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word; word &= word - 1)
      out.push_back(names_[w * 64 + static_cast<size_t>(std::countr_zero(word))]);
  }
  return out;
}

void IRGraph::create_tensor_dependency_map() {
  DependencyMaps& maps = dependency_maps;
  maps.clear();
  auto none = std::make_shared<const Bits>();
  for (const auto& name : inputs) maps.tensors[name] = none;
  for (const auto& [name, pos] : consts) maps.tensors[name] = none;

  std::vector<std::pair<uint32_t, const Bits*>> reads;
  for (const auto& n : model.graph().node()) {
    // The set is sized once for all its inputs: grown input by input, a long chain's sets
    // would be copied over at every step.
    reads.clear();
    size_t words = 0;
    for (const auto& in : n.input()) {
      const uint32_t id = maps.intern(in);
      const Bits* above = nullptr;
      if (auto it = maps.tensors.find(in); it != maps.tensors.end()) above = it->second.get();
      words = std::max({words, size_t{id} / 64 + 1, above ? above->size() : 0});
      reads.emplace_back(id, above);
    }
    Bits deps(words, 0);
    for (const auto& [id, above] : reads) {
      set_bit(deps, id);
      if (above) or_into(deps, *above);
    }
    auto shared = std::make_shared<const Bits>(std::move(deps));
    for (const auto& out : n.output()) maps.tensors[out] = shared;
    maps.nodes[n.name()] = shared;
  }
}

}  // namespace vexo
