// A set of addresses in one array (open addressing with linear probing), for indexes that put
// in and take out many objects and are emptied and filled again often: no allocation per
// entry, and clearing keeps the room. Null is no member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo {

template <class T>
class PointerSet {
 public:
  size_t size() const { return size_; }

  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }

  bool count(const T* p) const {
    if (size_ == 0) return false;
    for (size_t i = home(p);; i = (i + 1) & mask_) {
      if (!slots_[i]) return false;
      if (slots_[i] == p) return true;
    }
  }

  void insert(const T* p) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    size_t i = home(p);
    for (; slots_[i]; i = (i + 1) & mask_)
      if (slots_[i] == p) return;
    slots_[i] = p;
    ++size_;
  }

  void erase(const T* p) {
    if (size_ == 0) return;
    size_t i = home(p);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i]) return;
      if (slots_[i] == p) break;
    }
    // Backward shift: a later entry of the run moves into the gap unless its home lies
    // (cyclically) after the gap, so that no search stops early at the emptied slot.
    for (size_t j = (i + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j]);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
    --size_;
  }

  void clear() {
    std::fill(slots_.begin(), slots_.end(), nullptr);
    size_ = 0;
  }

 private:
  size_t home(const T* p) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 3) * 0x9e3779b97f4a7c15ULL >> 20) & mask_;
  }

  void rehash(size_t cap) {
    std::vector<const T*> old = std::move(slots_);
    slots_.assign(cap, nullptr);
    mask_ = cap - 1;
    size_ = 0;
    for (const T* p : old)
      if (p) insert(p);
  }

  std::vector<const T*> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace vexo
