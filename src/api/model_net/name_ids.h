// Dense ids for names viewed in place, for a pass over the node list that looks each name up
// once and then works on the ids: one flat table, no allocation per name. The viewed strings
// must outlive the table's use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vexo {

class NameIds {
 public:
  // Empties the table, sized for about `expected` names.
  void reset(size_t expected) {
    names_.clear();
    names_.reserve(expected);
    size_t size = 16;
    while (size < 2 * expected + 2) size *= 2;
    slots_.assign(size, 0u);
  }
  // The id of `name`, given the next id when it is new.
  int32_t get(std::string_view name) {
    if (2 * (names_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(name) & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask)
      if (names_[slots_[i] - 1] == name) return static_cast<int32_t>(slots_[i] - 1);
    names_.push_back(name);
    slots_[i] = static_cast<uint32_t>(names_.size());
    return static_cast<int32_t>(names_.size() - 1);
  }
  // The id of `name`, or -1.
  int32_t find(std::string_view name) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(name) & mask; slots_[i] != 0; i = (i + 1) & mask)
      if (names_[slots_[i] - 1] == name) return static_cast<int32_t>(slots_[i] - 1);
    return -1;
  }
  size_t size() const { return names_.size(); }
  std::string_view name(int32_t id) const { return names_[static_cast<size_t>(id)]; }

 private:
  void grow() {
    const size_t size = std::max<size_t>(16, 2 * slots_.size());
    slots_.assign(size, 0u);
    for (size_t k = 0; k < names_.size(); ++k) {
      size_t i = std::hash<std::string_view>{}(names_[k]) & (size - 1);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }
  std::vector<std::string_view> names_;
  std::vector<uint32_t> slots_;  // index into names_ + 1, 0 when free
};

}  // namespace vexo
