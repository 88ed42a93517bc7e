// The name index's pending moves and the tensor-list indexes a fusion pass keeps while its
// LoosePositions scope lives: shared by the graph's edits (graph_edit.cpp), which write
// them, and by its position queries (graph_positions.cpp), which the reader index asks too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/pointer_set.h"

namespace vexo::positions {

using onnx::NodeProto;

// Where the names of one of the model's tensor lists first stand, so that a sweep's lookups
// (a fresh name, the value info of a tensor) do not scan the list at every firing. The
// lists have many writers, so the index checks itself at each use instead of being told:
// entries appended since are read in; a list that is shorter, or whose last entry seen is
// no longer the one there, is read again; and a position is given only after the entry
// there is found to bear the name (else the list is read again), so where names repeat the
// first is found, as a scan finds it.
template <class T>
class FirstByName {
 public:
  using List = google::protobuf::RepeatedPtrField<T>;

  int find(const List& list, const std::string& name) {
    catch_up(list);
    if (const int at = lookup(list, name); at != kStale) return at;
    clear();
    catch_up(list);
    return lookup(list, name);
  }

  void clear() {
    first_.clear();
    seen_ = 0;
    last_ = nullptr;
  }

 private:
  static constexpr int kStale = -2;

  int lookup(const List& list, const std::string& name) const {
    auto it = first_.find(name);
    if (it == first_.end()) return -1;
    const int at = it->second;
    return at < list.size() && list.Get(at).name() == name ? at : kStale;
  }

  void catch_up(const List& list) {
    const int n = list.size();
    if (seen_ > 0 && (seen_ > n || &list.Get(seen_ - 1) != last_ || last_->name() != last_name_)) clear();
    for (int i = seen_; i < n; ++i) first_.try_emplace(list.Get(i).name(), i);
    seen_ = n;
    if (n > 0) {
      last_ = &list.Get(n - 1);
      last_name_ = last_->name();
    }
  }

  std::unordered_map<std::string, int> first_;
  int seen_ = 0;
  const T* last_ = nullptr;
  std::string last_name_;
};

// The model's four tensor lists, indexed while a fusion pass's scope lives.
struct TensorLists {
  std::mutex mutex;  // the pass's helper threads look names up too
  FirstByName<onnx::ValueInfoProto> input, output, value_info;
  FirstByName<onnx::TensorProto> initializer;

  void clear() {
    input.clear();
    output.clear();
    value_info.clear();
    initializer.clear();
  }
};

// The nodes the graph owns (the elements of the node list and of `removed_nodes`) while a
// fusion pass's scope lives, so that a pointer the name index does not place (a rule's new
// node, a copy of the caller's) is found foreign without a scan of both lists. Built on
// first use. The edits of this file tell it what they place; `removed_nodes` is only ever
// appended to, so its new entries are read in at each use; a list of another size than the
// set last saw, or a `removed_nodes` that shrank or whose last entry seen is gone, makes it
// read both again. Writers that replace the list wholesale drop it (forget_tensor_lists).
class OwnedNodes {
 public:
  bool holds(const IRGraph& g, const NodeProto* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& list = g.model.graph().node();
    const auto& removed = g.removed_nodes;
    if (!built_ || list.size() != list_size_ || removed.size() < removed_seen_ ||
        (removed_seen_ > 0 && removed[removed_seen_ - 1].get() != removed_last_))
      read_all(g);
    for (size_t i = removed_seen_; i < removed.size(); ++i) set_.insert(removed[i].get());
    note_removed(removed);
    return set_.count(p);
  }

  // `p` now stands in the list, which holds `list_size` entries.
  void placed(const NodeProto* p, int list_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_) return;
    set_.insert(p);
    list_size_ = list_size;
  }
  // The list changed size to `list_size` by entries that stay owned (taken to
  // `removed_nodes`) or that were never handed out (the holes of a replacement, `gone`).
  void resized(int list_size, std::span<NodeProto* const> gone = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_) return;
    for (const NodeProto* p : gone) set_.erase(p);
    list_size_ = list_size;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    built_ = false;
    set_.clear();
  }

 private:
  void read_all(const IRGraph& g) {
    set_.clear();
    set_.reserve(static_cast<size_t>(g.model.graph().node_size()) + g.removed_nodes.size());
    for (const auto& n : g.model.graph().node()) set_.insert(&n);
    for (const auto& r : g.removed_nodes) set_.insert(r.get());
    list_size_ = g.model.graph().node_size();
    built_ = true;
    note_removed(g.removed_nodes);
  }
  void note_removed(const std::vector<std::unique_ptr<NodeProto>>& removed) {
    removed_seen_ = removed.size();
    removed_last_ = removed.empty() ? nullptr : removed.back().get();
  }

  std::mutex mutex_;  // the pass's helper threads may ask too
  PointerSet<NodeProto> set_;
  bool built_ = false;
  int list_size_ = 0;
  size_t removed_seen_ = 0;
  const NodeProto* removed_last_ = nullptr;
};

// The moves of the list that the name index's stored positions have not been told yet: a
// firing that adds or removes a node moves every later place, and writing that into every
// entry would make each firing cost the whole list. An entry written before the moves is
// moved by the steps at or below its stored position; an entry placed since keeps its
// place in `fresh`. `index()` applies them; they are written into the entries (folded)
// when they pile up and when anyone may read the entries directly.
struct Shifts {
  // (stored position from which on, the move of the entries stored there and up to the next
  // step), ascending: an old entry stands at its stored position plus the move of the last
  // step at or below it.
  std::vector<std::pair<int64_t, int64_t>> steps;
  // The places of the entries placed since, side by side so that a move walks an array; the
  // map gives the slot of a name.
  std::vector<int64_t> fresh_at;
  std::vector<std::string> fresh_name;
  std::unordered_map<std::string, size_t> fresh;
  // The fold's table, kept from one fold to the next: a block this large, freed, would have
  // the allocator sweep its small free blocks each time.
  std::vector<int64_t> fold_table;
  // The scopes of the fusion pass that keep the moves pending on this graph.
  int scopes = 0;
  TensorLists lists;
  OwnedNodes owned;

  bool empty() const { return steps.empty() && fresh.empty(); }

  static bool below(const std::pair<int64_t, int64_t>& st, int64_t v) { return st.first < v; }

  // The move of an entry stored at `stored`: every lookup pays a binary search, not the steps.
  int64_t moved_at(int64_t stored) const {
    auto it = std::upper_bound(steps.begin(), steps.end(), stored,
                               [](int64_t v, const std::pair<int64_t, int64_t>& st) { return v < st.first; });
    return it == steps.begin() ? 0 : std::prev(it)->second;
  }
  int64_t old_entry(int64_t stored) const { return stored + moved_at(stored); }

  int64_t position(const IRGraph& g, const std::string& name) const {
    if (auto f = fresh.find(name); f != fresh.end()) return fresh_at[f->second];
    auto it = g.nodes.find(name);
    return it == g.nodes.end() ? -1 : old_entry(it->second);
  }

  // The lowest stored position whose entry stands at `at` or later: an entry's place grows
  // with its stored position, so the first step range that reaches `at` holds it. Range k
  // runs from the stored position of step k - 1 (or the start) to that of step k (or the
  // end), moved by step k - 1's move; where its entries stand past `at` grows with k, so the
  // range is found by halving (a batch of removals piles up a step each before the fold).
  int64_t lowest_at(int64_t at) const {
    size_t lo = 0, hi = steps.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int64_t moved = mid == 0 ? 0 : steps[mid - 1].second;
      if (at - moved < steps[mid].first)
        hi = mid;
      else
        lo = mid + 1;
    }
    const int64_t moved = lo == 0 ? 0 : steps[lo - 1].second;
    const int64_t start = lo == 0 ? std::numeric_limits<int64_t>::min() : steps[lo - 1].first;
    return std::max(start, at - moved);
  }

  // Every entry standing at `at` or later moves by `by`.
  void move_from(int64_t at, int64_t by) {
    for (int64_t& pos : fresh_at) pos += pos >= at ? by : 0;
    const int64_t from = lowest_at(at);
    auto it = std::lower_bound(steps.begin(), steps.end(), from, below);
    const int64_t before = it == steps.begin() ? 0 : std::prev(it)->second;
    if (it == steps.end() || it->first != from) it = steps.insert(it, {from, before});
    for (auto later = it; later != steps.end(); ++later) later->second += by;
    // A step that moves its range as the one before it does is no step.
    if (it->second == before) steps.erase(it);
  }

  void placed(const std::string& name, int64_t at) {
    move_from(at, 1);
    auto [f, made] = fresh.try_emplace(name, fresh_at.size());
    if (made) {
      fresh_at.push_back(at);
      fresh_name.push_back(name);
    } else {
      fresh_at[f->second] = at;
    }
  }
  void removed(const std::string& name, int64_t at) {
    if (auto f = fresh.find(name); f != fresh.end()) {
      // The last slot takes the freed one.
      const size_t slot = f->second;
      fresh.erase(f);
      if (slot + 1 != fresh_at.size()) {
        fresh_at[slot] = fresh_at.back();
        fresh_name[slot] = std::move(fresh_name.back());
        fresh[fresh_name[slot]] = slot;
      }
      fresh_at.pop_back();
      fresh_name.pop_back();
    }
    move_from(at + 1, -1);
  }

  // Worth writing into the entries: past this many, an edit's update of the pending moves
  // costs more than its share of one pass over the index. A fold costs a few times what a
  // move costs per entry (on a 5,000-node encoder and a 20,000-node chain the sum of both is
  // least at about four times the square root of the list).
  bool piled_up(const IRGraph& g) const {
    const size_t bound =
        std::max<size_t>(32, static_cast<size_t>(4.0 * std::sqrt(static_cast<double>(g.nodes.size()))));
    return steps.size() + fresh.size() > bound;
  }

  void fold(IRGraph& g) {
    if (empty()) return;
    if (!steps.empty()) {
      // The move of every stored position between the first step and the last one, laid out
      // once, so that each entry reads its move instead of searching the steps for it.
      const int64_t first = steps.front().first, last = steps.back().first, last_move = steps.back().second;
      fold_table.assign(static_cast<size_t>(last - first), 0);
      for (size_t k = 0; k + 1 < steps.size(); ++k)
        std::fill(fold_table.begin() + (steps[k].first - first), fold_table.begin() + (steps[k + 1].first - first),
                  steps[k].second);
      for (auto it = g.nodes.begin(); it != g.nodes.end(); ++it) {
        const int64_t at = it->second;
        if (at >= last)
          it.value() = at + last_move;
        else if (at >= first)
          it.value() = at + fold_table[static_cast<size_t>(at - first)];
      }
    }
    for (size_t k = 0; k < fresh_at.size(); ++k)
      if (auto it = g.nodes.find(fresh_name[k]); it != g.nodes.end()) it.value() = fresh_at[k];
    steps.clear();
    fresh.clear();
    fresh_at.clear();
    fresh_name.clear();
  }
};

// The pending moves of `g`, or null outside a LoosePositions scope.
Shifts* shifts_of(const IRGraph& g);

}  // namespace vexo::positions
