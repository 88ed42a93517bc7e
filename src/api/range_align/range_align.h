// Range alignment: after calibration, tensors that the NPU must quantise alike (both sides
// of a layout operator, the inputs of a Concat, the input of a saturating activation ...)
// are given one shared or bounded range. The driver sweeps the graph with the range rules
// until a sweep changes nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

// The tensors whose ranges stay as they are for the rest of one run, in the order they were
// named; each name is held once.
class ForbidList {
 public:
  ForbidList() = default;
  explicit ForbidList(const std::vector<std::string>& names) {
    for (const std::string& n : names) add(n);
  }
  bool contains(const std::string& name) const { return set_.count(name) > 0; }
  void add(const std::string& name) {
    if (set_.insert(name).second) names_.push_back(name);
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> set_;
};

// Merges the proposal (l_min, l_max) into the entry `key` under `mode` ("cover", "narrow",
// "expand", "create"); true when the entry's min or max list was replaced.
bool _update_tab(const IRGraph& ir, QuantTab& tab, const std::string& key, const std::string& dtype,
                 const std::vector<double>& l_min, const std::vector<double>& l_max, const ForbidList& forbid,
                 std::string_view mode = "cover");

// Tensor name -> "top", "bottom" or "middle".
using ConnectedOperands = ordered_map<std::string, std::string>;

// The tensors joined to `node` through range-preserving operators (and those of
// `op_type`), above it ("up"), below it ("down") or both (nullopt). Any other direction
// gives an empty map. `tab` is handed along and never read.
ConnectedOperands get_connected_operands(const IRGraph& ir, const onnx::NodeProto& node, const QuantTab& tab,
                                         const std::vector<std::string>& op_type = {},
                                         const std::optional<std::string>& dir = std::nullopt);
// One direction of the search from `cur_node`; `visited` is indexed by node position.
ConnectedOperands _get_operands(const IRGraph& ir, const onnx::NodeProto& cur_node,
                                const std::vector<std::string>& op_type, const QuantTab& tab, const std::string& dir,
                                std::vector<bool>& visited);

// The range rules: each changes only table entries (and appends to `forbid`) and returns
// true when some entry's range changed.
using RangeRule = bool (*)(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);

bool _p_adjust_concat_split(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_no_change_node(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_relu(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_tanh_sigmoid(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_avgpool(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_hardswish(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_lstm(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
bool _p_adjust_where_softmax(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);
// Beside the rule table: a GatherElements or Compress reading a constant hands its range down.
bool _p_adjust_moved_constant(IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, ForbidList& forbid);

// The driver reads the graph and writes only the table, so what lies below each pool is the
// same for the whole run: while a scope lives, the pool rule and the forward range-preserving
// rule of that run find each node's chain through per-node lists made at the first visit, and
// take each entry of the table by address instead of by name. The chain a firing gives one
// range is held unwritten until the next firing up reaches it or anything else may read it:
// the driver flushes it before every other rule and at the end of each sweep. Without `hold`
// every firing writes the table itself (the node-by-node form).
struct PoolTails;
class PoolTailScope {
 public:
  PoolTailScope(const IRGraph& ir, QuantTab& tab, const ForbidList& forbid, bool hold = true);
  ~PoolTailScope();
  // Writes the held chain into the table.
  void flush() const;
  PoolTailScope(const PoolTailScope&) = delete;
  PoolTailScope& operator=(const PoolTailScope&) = delete;

 private:
  std::unique_ptr<PoolTails> tails_;
  PoolTails* outer_;
};

// The sweeps only read the graph: while this lives, whether every reader of a masking
// constant masks a softmax is worked out once per constant, not once per softmax that the
// constant masks.
struct MaskReaders;
class MaskReadersScope {
 public:
  explicit MaskReadersScope(const IRGraph& ir);
  ~MaskReadersScope();
  MaskReadersScope(const MaskReadersScope&) = delete;
  MaskReadersScope& operator=(const MaskReadersScope&) = delete;

 private:
  std::unique_ptr<MaskReaders> memo_;
  MaskReaders* outer_;
};

struct RangeRuleEntry {
  const std::vector<std::string>* ops;  // the no_change_node list itself for its rule
  RangeRule proc;
};

// Our modules ship compiled, so the loop guard only warns.
inline constexpr bool range_align_release = true;

class QuantOptimizer {
 public:
  explicit QuantOptimizer(IRGraph& ir);
  // Aligns the ranges of `quant_tab` in place and returns it; the graph is only read.
  // VEXO_RANGE_ALIGN_AUDIT=eager runs the node-by-node form; any other value but 0 runs both
  // forms and throws where their tables differ.
  QuantTab& run(QuantTab& quant_tab, bool enable_log = true);

  IRGraph& ir;
  ordered_map<std::string, RangeRuleEntry> ruler;

 private:
  void sweeps(QuantTab& quant_tab, bool enable_log, bool hold, bool warn);
};

}  // namespace vexo
