// What a rewrite rule is to the fusion pass: the function, the operator chain it anchors
// on, and the conditions under which it is tried. Rule modules include only this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

// What a rule function returns: graph nodes to remove and new nodes to insert, in order.
// Two empty lists mean the rule did not apply. The result owns the new nodes: the pass
// inserts copies of them after the rule returns and compares them across shape sets.
struct RuleResult {
  std::vector<onnx::NodeProto*> nodes_rm;
  std::vector<std::unique_ptr<onnx::NodeProto>> nodes_add;

  bool empty() const { return nodes_rm.empty() && nodes_add.empty(); }
};

using RuleProc = RuleResult (*)(IRGraph& ir, const std::vector<onnx::NodeProto*>& matched_nodes,
                                QuantTab& quant_tab);

// A rule function the core cannot hold as a function pointer: one entered from Python,
// called through the bridge.
class RuleCall {
 public:
  virtual ~RuleCall() = default;
  virtual RuleResult operator()(IRGraph& ir, const std::vector<onnx::NodeProto*>& matched_nodes,
                                QuantTab& quant_tab) const = 0;
};

// One rule of a rule table. Optional fields keep their absence: an absent `q_equal` means
// true and an absent `limit` false, and tables are handed on as written. The function is
// `proc`, or `call` when `proc` is null.
struct RuleEntry {
  std::vector<std::string> ops;
  RuleProc proc = nullptr;
  std::optional<std::vector<std::string>> excl_npu;
  std::optional<std::vector<int64_t>> n_pre_nodes;
  std::optional<bool> q_equal;
  std::optional<bool> limit;
  std::shared_ptr<const RuleCall> call;

  bool has_function() const { return proc || call; }
  RuleResult run(IRGraph& ir, const std::vector<onnx::NodeProto*>& matched_nodes, QuantTab& quant_tab) const {
    return proc ? proc(ir, matched_nodes, quant_tab) : (*call)(ir, matched_nodes, quant_tab);
  }
};

// A rule module's table as written: (key, entry) in order.
using RuleTable = std::vector<std::pair<std::string, RuleEntry>>;

// Rule key -> entry, in the table's order (the first rule that fires at a node wins).
using RuleSet = ordered_map<std::string, RuleEntry>;

// The rules of one set that can anchor at each op type, in the set's order. A rule is
// only ever tried where its chain's first op type stands, so this is all a visit needs.
using AnchorIndex = std::unordered_map<std::string, std::vector<const RuleSet::value_type*>>;
AnchorIndex index_by_anchor(const RuleSet& rules);

// The procs that answer a try under rules::PlanOnly: they make their plan, say whether they
// would rewrite, and edit nothing. Their modules add them as the core loads; the pass tries
// only these so.
void add_plan_only_proc(RuleProc proc);
bool answers_plan_only(RuleProc proc);

// The three sets one run of the fusion pass sweeps, in this order. Sets kept across runs
// may bring their anchor indexes (made by index_by_anchor, in the same order); the pass
// indexes the others at the start of each run.
struct RuleSets {
  const RuleSet* fuse_rules = nullptr;
  const RuleSet* convert_rules = nullptr;
  const RuleSet* hardware_rules = nullptr;
  const AnchorIndex* anchors[3] = {};
};

}  // namespace vexo
