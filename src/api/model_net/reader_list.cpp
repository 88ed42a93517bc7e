#include "api/model_net/reader_list.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

// Shorter lists are scanned: the names would cost more than they save.
constexpr size_t kNamed = 64;

}  // namespace

// The name each entry had when it came in, as a key of `by_name` (null for a null entry),
// and a number for each entry that grows with its place in the list, so that the entries of
// one name or one address are found, in list order, without a walk of the list: a place is
// the rank of its number in `ord`. The keys stay where they are while an entry holds them.
struct ReaderList::Names {
  using Ords = std::vector<uint64_t>;  // ascending
  std::unordered_map<std::string, Ords> by_name;
  std::unordered_map<const NodeProto*, Ords> by_node;
  std::vector<const std::string*> of;
  Ords ord;

  static constexpr uint64_t kGap = uint64_t{1} << 20;

  static void put(Ords& v, uint64_t k) {
    if (v.empty() || v.back() < k)
      v.push_back(k);
    else
      v.insert(std::lower_bound(v.begin(), v.end(), k), k);
  }
  static void take(Ords& v, uint64_t k) {
    auto it = std::lower_bound(v.begin(), v.end(), k);
    if (it != v.end() && *it == k) v.erase(it);
  }

  const std::string* add(const NodeProto* n, uint64_t k) {
    if (!n) return nullptr;
    put(by_node[n], k);
    auto it = by_name.try_emplace(n->name()).first;
    put(it->second, k);
    return &it->first;
  }
  void drop(const NodeProto* n, const std::string* name, uint64_t k) {
    if (!n) return;
    if (auto it = by_node.find(n); it != by_node.end()) {
      take(it->second, k);
      if (it->second.empty()) by_node.erase(it);
    }
    auto it = by_name.find(*name);
    take(it->second, k);
    if (it->second.empty()) by_name.erase(it);
  }
  // Every entry numbered again by place, the gaps between them made whole.
  void renumber(const Nodes& nodes) {
    by_name.clear();
    by_node.clear();
    of.clear();
    ord.clear();
    for (const NodeProto* n : nodes) {
      const uint64_t k = (ord.size() + 1) * kGap;
      ord.push_back(k);
      of.push_back(add(n, k));
    }
  }
  // The number for a new entry at `at`, the list renumbered where its neighbours leave no room.
  uint64_t number_at(size_t at, const Nodes& nodes_without) {
    const uint64_t lo = at == 0 ? 0 : ord[at - 1];
    if (at == ord.size()) return lo + kGap;
    if (ord[at] - lo < 2) {
      renumber(nodes_without);
      return number_at(at, nodes_without);
    }
    return lo + (ord[at] - lo) / 2;
  }
  size_t place_of(uint64_t k) const {
    return static_cast<size_t>(std::lower_bound(ord.begin(), ord.end(), k) - ord.begin());
  }
};

ReaderList::ReaderList() = default;
ReaderList::ReaderList(std::initializer_list<NodeProto*> nodes) : nodes_(nodes) {}
ReaderList::ReaderList(Nodes nodes) : nodes_(std::move(nodes)) {}
ReaderList::ReaderList(const ReaderList& other) : nodes_(other.nodes_) {}

ReaderList::ReaderList(ReaderList&& other) noexcept
    : nodes_(std::move(other.nodes_)), names_(std::move(other.names_)), scans_(other.scans_) {
  other.nodes_.clear();
  other.scans_ = 0;
}

ReaderList& ReaderList::operator=(const ReaderList& other) {
  if (this != &other) {
    nodes_ = other.nodes_;
    drop_names();
  }
  return *this;
}

ReaderList& ReaderList::operator=(ReaderList&& other) noexcept {
  if (this != &other) {
    nodes_ = std::move(other.nodes_);
    names_ = std::move(other.names_);
    scans_ = other.scans_;
    other.nodes_.clear();
    other.scans_ = 0;
  }
  return *this;
}

ReaderList& ReaderList::operator=(Nodes nodes) {
  nodes_ = std::move(nodes);
  drop_names();
  return *this;
}

ReaderList::~ReaderList() = default;

void ReaderList::drop_names() {
  names_.reset();
  scans_ = 0;
}

void ReaderList::push_back(NodeProto* n) {
  if (names_) {
    const uint64_t k = names_->number_at(nodes_.size(), nodes_);
    names_->ord.push_back(k);
    names_->of.push_back(names_->add(n, k));
  }
  nodes_.push_back(n);
}

void ReaderList::insert(size_t at, NodeProto* n) {
  if (names_) {
    const uint64_t k = names_->number_at(at, nodes_);
    names_->ord.insert(names_->ord.begin() + static_cast<std::ptrdiff_t>(at), k);
    names_->of.insert(names_->of.begin() + static_cast<std::ptrdiff_t>(at), names_->add(n, k));
  }
  nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(at), n);
}

void ReaderList::erase(size_t at) {
  if (names_) {
    names_->drop(nodes_[at], names_->of[at], names_->ord[at]);
    names_->of.erase(names_->of.begin() + static_cast<std::ptrdiff_t>(at));
    names_->ord.erase(names_->ord.begin() + static_cast<std::ptrdiff_t>(at));
  }
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ReaderList::set(size_t at, NodeProto* n) {
  if (names_) {
    const uint64_t k = names_->ord[at];
    names_->drop(nodes_[at], names_->of[at], k);
    names_->of[at] = names_->add(n, k);
  }
  nodes_[at] = n;
}

void ReaderList::clear() {
  nodes_.clear();
  drop_names();
}

void ReaderList::remove(const NodeProto* n) {
  // One pass, as std::erase: a list may hold many entries of the node (null ones above all).
  size_t kept = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i] == n) {
      if (names_) names_->drop(n, names_->of[i], names_->ord[i]);
      continue;
    }
    nodes_[kept] = nodes_[i];
    if (names_) {
      names_->of[kept] = names_->of[i];
      names_->ord[kept] = names_->ord[i];
    }
    ++kept;
  }
  nodes_.resize(kept);
  if (names_) {
    names_->of.resize(kept);
    names_->ord.resize(kept);
  }
}

size_t ReaderList::scan_equal(const NodeProto& node) const {
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeProto* o) { return node_equal(*o, node); });
  return it == nodes_.end() ? npos : static_cast<size_t>(it - nodes_.begin());
}

size_t ReaderList::find_equal(const NodeProto& node, const NodeProto* also) {
  if (!names_) {
    if (nodes_.size() < kNamed || ++scans_ < 2) return scan_equal(node);
    names_ = std::make_unique<Names>();
    names_->of.reserve(nodes_.capacity());
    names_->ord.reserve(nodes_.capacity());
    names_->renumber(nodes_);
  }
  // An entry equal to `node` is `node` itself or has its name: the name it came in with, or
  // (the premise's exceptions) it is `node` or `also`. Only those are compared, in list order.
  static const Names::Ords kNone;
  auto ords_of = [&](const auto& map, const auto& key) -> const Names::Ords& {
    auto it = map.find(key);
    return it == map.end() ? kNone : it->second;
  };
  const Names::Ords& by_name = ords_of(names_->by_name, node.name());
  const Names::Ords& by_self = ords_of(names_->by_node, &node);
  const Names::Ords& by_also = also && also != &node ? ords_of(names_->by_node, also) : kNone;
  size_t a = 0, b = 0, c = 0;
  size_t found = npos;
  while (found == npos) {
    // The lowest number not yet looked at among the three.
    uint64_t k = UINT64_MAX;
    if (a < by_name.size()) k = std::min(k, by_name[a]);
    if (b < by_self.size()) k = std::min(k, by_self[b]);
    if (c < by_also.size()) k = std::min(k, by_also[c]);
    if (k == UINT64_MAX) break;
    if (a < by_name.size() && by_name[a] == k) ++a;
    if (b < by_self.size() && by_self[b] == k) ++b;
    if (c < by_also.size() && by_also[c] == k) ++c;
    const size_t i = names_->place_of(k);
    if (node_equal(*nodes_[i], node)) found = i;
  }
  if (fuse_audit_enabled() && found != scan_equal(node))
    throw Error(pytext::format("The reader list of a tensor holds a node equal to {} that its names do not show: a "
                               "node changed its name while the list held it",
                               {pytext::repr(node.name())}));
  return found;
}

}  // namespace vexo
