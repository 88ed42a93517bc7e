// The readers of one tensor as the graph's records keep them (Operand::outputs): a list of
// nodes in the order the records found them, read like a vector, written through its own
// edits only.
//
// The edits of the graph ask it, at each removal and placement of a reader, for the first
// entry equal to a node (node_equal: the same node, or one equal field by field). A scan
// compares the node with every entry: on a tensor that thousands of nodes read (one input
// of a wide graph, the views made of it) each edit of a reader cost the list's length, and a
// rewrite of all of them the square. A long list that is asked again keeps, beside its
// entries, the name each one had when it came in, so that the look-up compares addresses
// and reads only the entries of the name sought.
//
// The premise is the one the name index of the node list keeps: a node does not change its
// name while a list holds it, other than the node sought and the one the caller names with
// it (see find_equal). The fusion pass's audit (set_fuse_audit) checks each answer against
// the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo {

class ReaderList {
 public:
  using Nodes = std::vector<onnx::NodeProto*>;
  using value_type = onnx::NodeProto*;
  using const_iterator = Nodes::const_iterator;
  using iterator = const_iterator;
  static constexpr size_t npos = static_cast<size_t>(-1);

  ReaderList();
  ReaderList(std::initializer_list<onnx::NodeProto*> nodes);
  ReaderList(Nodes nodes);  // NOLINT: a list of nodes is one
  ReaderList(const ReaderList& other);
  ReaderList(ReaderList&& other) noexcept;
  ReaderList& operator=(const ReaderList& other);
  ReaderList& operator=(ReaderList&& other) noexcept;
  ReaderList& operator=(Nodes nodes);
  ~ReaderList();

  const Nodes& nodes() const { return nodes_; }
  operator const Nodes&() const { return nodes_; }  // NOLINT: read as the vector it is
  const_iterator begin() const { return nodes_.begin(); }
  const_iterator end() const { return nodes_.end(); }
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  onnx::NodeProto* operator[](size_t i) const { return nodes_[i]; }
  onnx::NodeProto* front() const { return nodes_.front(); }
  onnx::NodeProto* back() const { return nodes_.back(); }

  void push_back(onnx::NodeProto* n);
  void insert(size_t at, onnx::NodeProto* n);
  void erase(size_t at);
  // The entry at `at` becomes `n`.
  void set(size_t at, onnx::NodeProto* n);
  void clear();
  // Takes out every entry that is `n` (by address).
  void remove(const onnx::NodeProto* n);

  // The position of the first entry node_equal to `node`, or npos. `also`, where given, is
  // a node whose entries are compared whatever name they had when they came in: the node of
  // the caller's that `node` was copied from, which a rewrite may have renamed meanwhile.
  size_t find_equal(const onnx::NodeProto& node, const onnx::NodeProto* also = nullptr);

  friend bool operator==(const ReaderList& a, const ReaderList& b) { return a.nodes_ == b.nodes_; }
  friend bool operator==(const ReaderList& a, const Nodes& b) { return a.nodes_ == b; }

 private:
  struct Names;
  size_t scan_equal(const onnx::NodeProto& node) const;
  void drop_names();

  Nodes nodes_;
  std::unique_ptr<Names> names_;
  // Look-ups of a long list answered by a scan since the names were last dropped: a list
  // asked once (most are) never pays for them.
  uint32_t scans_ = 0;
};

}  // namespace vexo
