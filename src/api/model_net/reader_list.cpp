#include "api/model_net/reader_list.h"

#include <algorithm>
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

// The name each entry had when it came in, as a key of `count` (null for a null entry), and
// how many entries hold each name. The keys stay where they are while an entry holds them.
struct ReaderList::Names {
  std::unordered_map<std::string, size_t> count;
  std::vector<const std::string*> of;

  const std::string* add(const NodeProto* n) {
    if (!n) return nullptr;
    auto it = count.try_emplace(n->name(), 0).first;
    ++it->second;
    return &it->first;
  }
  void drop(const std::string* name) {
    if (!name) return;
    auto it = count.find(*name);
    if (--it->second == 0) count.erase(it);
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
  nodes_.push_back(n);
  if (names_) names_->of.push_back(names_->add(n));
}

void ReaderList::insert(size_t at, NodeProto* n) {
  nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(at), n);
  if (names_) names_->of.insert(names_->of.begin() + static_cast<std::ptrdiff_t>(at), names_->add(n));
}

void ReaderList::erase(size_t at) {
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(at));
  if (names_) {
    names_->drop(names_->of[at]);
    names_->of.erase(names_->of.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void ReaderList::set(size_t at, NodeProto* n) {
  nodes_[at] = n;
  if (names_) {
    const std::string* before = names_->of[at];
    names_->of[at] = names_->add(n);
    names_->drop(before);
  }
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
      if (names_) names_->drop(names_->of[i]);
      continue;
    }
    nodes_[kept] = nodes_[i];
    if (names_) names_->of[kept] = names_->of[i];
    ++kept;
  }
  nodes_.resize(kept);
  if (names_) names_->of.resize(kept);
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
    for (const NodeProto* n : nodes_) names_->of.push_back(names_->add(n));
  }
  // An entry equal to `node` is `node` itself or has its name: the name it came in with, or
  // (the premise's exceptions) it is `node` or `also`. Only those are compared.
  const std::string* name = nullptr;
  if (auto it = names_->count.find(node.name()); it != names_->count.end()) name = &it->first;
  const NodeProto* const self = &node;
  size_t found = npos;
  for (size_t i = 0; i < nodes_.size() && found == npos; ++i) {
    const NodeProto* o = nodes_[i];
    if (o == self || (also && o == also) || (name && names_->of[i] == name))
      if (node_equal(*o, node)) found = i;
  }
  if (fuse_audit_enabled() && found != scan_equal(node))
    throw Error(pytext::format("The reader list of a tensor holds a node equal to {} that its names do not show: a "
                               "node changed its name while the list held it",
                               {pytext::repr(node.name())}));
  return found;
}

}  // namespace vexo
