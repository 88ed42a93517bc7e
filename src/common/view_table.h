// A hash table keyed by views of strings held elsewhere, for the indexes a rebuild makes
// over the model's names and drops before the model changes: open addressing with linear
// probing in one array, so filling it allocates nothing per entry and dropping it frees one
// block. It keeps no order, so nothing may depend on the order of `for_each`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo {

template <class V>
class ViewTable {
 public:
  ViewTable() = default;
  explicit ViewTable(size_t expected) { reserve(expected); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for `n` entries without growing.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }

  V* find(std::string_view key) {
    if (size_ == 0) return nullptr;
    const uint64_t h = hash_of(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.hash) return nullptr;
      if (s.hash == h && s.key == key) return &s.value;
    }
  }
  const V* find(std::string_view key) const { return const_cast<ViewTable*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The entry of `key`, made with `value` when there is none; true when made.
  std::pair<V*, bool> try_emplace(std::string_view key, V value = V{}) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const uint64_t h = hash_of(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.hash) break;
      if (s.hash == h && s.key == key) return {&s.value, false};
    }
    Slot& s = slots_[i];
    s.hash = h;
    s.key = key;
    s.value = std::move(value);
    ++size_;
    return {&s.value, true};
  }
  V& operator[](std::string_view key) { return *try_emplace(key).first; }

  // Points the entry of `key` at another copy of the same characters, for a key whose
  // string is about to change or go.
  void rekey(std::string_view key, std::string_view same) {
    const uint64_t h = hash_of(key);
    if (size_ == 0) return;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.hash) return;
      if (s.hash == h && s.key == key) {
        s.key = same;
        return;
      }
    }
  }

  bool erase(std::string_view key) {
    if (size_ == 0) return false;
    const uint64_t h = hash_of(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].hash) return false;
      if (slots_[i].hash == h && slots_[i].key == key) break;
    }
    // Backward shift: later entries of the run move into the gap unless their home lies
    // (cyclically) after it, so no search stops early at the emptied slot.
    for (size_t j = (i + 1) & mask_; slots_[j].hash; j = (j + 1) & mask_) {
      const size_t home = slots_[j].hash & mask_;
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  // Empties the table and keeps its room.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_)
      if (s.hash) f(s.key, s.value);
  }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty (a key's hash is never 0)
    std::string_view key;
    V value{};
  };

  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  static uint64_t hash_of(std::string_view key) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
    const char* p = key.data();
    size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 29;
    }
    if (n) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    }
    h = mix(h);
    return h ? h : 1;
  }

  void rehash(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (!s.hash) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].hash) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace vexo
