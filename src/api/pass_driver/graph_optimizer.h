// The graph optimiser: one object over one model graph whose methods are the optimisation
// passes, above all the rule-driven fusion pass `fuse_ops`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/pass_driver/fold_constant.h"
#include "api/pass_driver/rule.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

// The onnx-optimizer passes `passes` over `model`. The library's graph names each value it
// makes after a look at every node, so one call takes time quadratic in the graph's length;
// a long graph without nested graphs or functions goes to it in pieces of a bounded number
// of consecutive nodes, last piece first, each piece's outputs the tensors that the pieces
// after it (as they came back) and the graph's outputs read. A piece the library fails on or
// whose outputs it does not keep stays as it was. A pair of nodes a pass would fuse across a
// cut stays as it is. Throws as the library does for a short graph.
onnx::ModelProto optimize_standard_passes(const onnx::ModelProto& model, const std::vector<std::string>& passes);

// The onnx-optimizer passes that base optimisation runs, in order.
extern const std::vector<std::string> OPTIMIZER_PASSES;

struct FuseOpsArgs {
  std::optional<std::vector<std::string>> passes;  // allow-list; none: every rule
  std::vector<std::string> passes_dis;             // deny-list
  bool passes_print = false;
  bool passes_ops_corrected = false;
  bool check_disable = false;
  bool sort_nodes = true;
};

// The caller's QAT records (or quantisation table) as the correction pass uses them: it
// only asks whether a tensor has a record and copies a record to a new name.
struct QatInfo {
  virtual ~QatInfo() = default;
  virtual bool contains(const std::string& name) const = 0;
  // Stores an independent deep copy of the record of `from` under `to`.
  virtual void copy_entry(const std::string& from, const std::string& to) = 0;
};

class GraphOptimizer {
 public:
  explicit GraphOptimizer(IRGraph& ir);
  virtual ~GraphOptimizer() = default;
  GraphOptimizer(const GraphOptimizer&) = delete;
  GraphOptimizer& operator=(const GraphOptimizer&) = delete;

  // The caller's graph, edited in place by every pass (never a copy).
  IRGraph* ir;
  std::vector<std::string> passes = OPTIMIZER_PASSES;
  // Shapes constant folding observed for the tensors it computed.
  ordered_map<std::string, IntShape> shapes_rt;
  // The table of the current fusion pass.
  QuantTab quant_tab;

  // ---- what the caller holds: the input metadata and the reference data of the source
  // framework. The Python binding keeps them as Python objects; C++ callers override.
  virtual bool has_inputs_meta() const { return false; }
  // Runs the current graph on the reference inputs and logs each output's comparison
  // with the reference outputs, labelled with `prefix`; nothing without reference data.
  virtual void _calc_cosine(const std::string& prefix);
  // Constant folding (fold_constant*.cpp), without quantisation-aware-training records.
  virtual void fold_constant(bool check_disable = false, bool dynamic_enable = true);
  void fold_constant(QatInf* qat_inf, bool check_disable = false, bool dynamic_enable = true);
  // The caller's input metadata, feed and reference outputs; null: none.
  virtual FoldHost* fold_host() { return nullptr; }
  FoldEval fold_eval = FoldEval::runs;

  void base_optimize(int64_t ir_opset = 12);

  // The weight sparsification step between the fusion pass and quantisation: operand
  // shapes completed from folding, the outlier report (when quantising), the sparse-weights
  // module, folding again when a weight became zero, and in check mode the dump and the
  // output comparison. False without running for a float build of a graph of 1 GiB or more.
  bool zero_mask(bool do_quantization = true);
  // The sparse-weights module on the graph and the caller's input metadata: (whether weights
  // changed, whether constants must be folded again).
  virtual std::pair<bool, bool> sparse_weights();

  // The operator correction pass: canonical forms for every later pass; true when it
  // recorded a correction.
  bool correct_ops(QatInfo& qat_inf, bool result_print = false, bool check_disable = false);

  // The fusion pass over the rule sets of vexo.api.fuse_rules; `quant_tab` is moved into
  // the field and left there (the caller reads it back).
  void fuse_ops(QuantTab quant_tab, const FuseOpsArgs& args = {});
  // The same over the given rule sets (tests hand in tables of their own).
  void fuse_ops(const RuleSets& sets, QuantTab quant_tab, const FuseOpsArgs& args = {});

  // Channel pruning of the graph, with the dump and the cosine check in check mode; true
  // when channels were removed.
  bool channel_trim();
};

// Whether this build counts as the delivered, compiled form (the loop guard is on then).
extern bool is_release;
// The fusion pass's visiting order: true (the default) follows a node a rule moved down the
// list to its new place in the same sweep, so a node that travels a long way (a Transpose
// pushed through a chain) costs a firing per place it passes, not a sweep per place; false
// resumes the sweep after it and meets it again in the next sweep. Both give the same graph
// but for the names of inner tensors (a swap renames each tensor it passes, once per pass);
// a run with a quantisation table always resumes, since the records a swap hands on depend
// on how often it passed a tensor. The resuming order is kept for the comparison of both.
extern bool fuse_follow_moved;

}  // namespace vexo
