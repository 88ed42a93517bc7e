// GraphOptimizer::zero_mask: the optimiser's weight sparsification step.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/model_net/graph_interface.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/fold_values.h"
#include "api/pass_driver/outlier.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// Whether the folding takes `n` out whatever data it reads: a Shape, a convolution of an
// all-zero weight, a product with an all-zero constant.
bool folds_away(IRGraph& ir, const onnx::NodeProto& n) {
  const std::string& op = n.op_type();
  if (op == "Shape") return true;
  std::optional<Tensor> w;
  if ((op == "Conv" || op == "ConvTranspose") && n.input_size() > 1) {
    w = ir.get_const(n.input(1));
  } else if (op == "Mul" && n.input_size() > 1) {
    w = ir.get_const(n.input(0));
    if (!w) w = ir.get_const(n.input(1));
  }
  return w && fold::all_close_zero(*w);
}

// The graph inputs read now (by a node, a body, or as an output) that reach no graph output
// past the nodes the folding takes out: the folding would leave them unread, the nodes
// before those being dead ends then, and drop them from the model's interface.
std::vector<std::string> inputs_folding_leaves(IRGraph& ir) {
  std::unordered_map<std::string, std::vector<const onnx::NodeProto*>> readers;
  for (const onnx::NodeProto& n : ir.model.graph().node()) {
    for (const std::string& i : n.input())
      if (!i.empty()) readers[i].push_back(&n);
    for (const std::string& i : norm::outer_reads(n)) readers[i].push_back(&n);
  }
  const std::unordered_set<std::string> outs(ir.outputs.begin(), ir.outputs.end());
  std::vector<std::string> left;
  for (const std::string& in : ir.inputs) {
    if (ir.consts.count(in) || (!readers.count(in) && !outs.count(in))) continue;
    std::vector<std::string> todo{in};
    std::unordered_set<std::string> seen{in};
    bool reaches = false;
    while (!todo.empty() && !reaches) {
      const std::string t = todo.back();
      todo.pop_back();
      reaches = outs.count(t) > 0;
      auto r = readers.find(t);
      if (reaches || r == readers.end()) continue;
      for (const onnx::NodeProto* n : r->second) {
        if (folds_away(ir, *n)) continue;
        for (const std::string& o : n->output())
          if (!o.empty() && seen.insert(o).second) todo.push_back(o);
      }
    }
    if (!reaches) left.push_back(in);
  }
  return left;
}

}  // namespace

std::pair<bool, bool> GraphOptimizer::sparse_weights() {
  throw Error("the weight sparsification needs the caller's input metadata");
}

bool GraphOptimizer::zero_mask(bool do_quantization) {
  for (auto it = ir->operands.begin(); it != ir->operands.end(); ++it) {
    if (!it->second.shape.empty()) continue;
    auto rt = shapes_rt.find(it->first);
    if (rt == shapes_rt.end()) continue;
    Shape shape(rt->second.begin(), rt->second.end());
    it.value().shape = std::move(shape);
  }
  if (do_quantization) _check_outlier_value(*ir);
  // A float build of a graph this large skips the step: its range walk would cost more
  // than the zeroed weights save.
  if (ir->n_bytes >= max_onnx_weight && !do_quantization) return false;
  VEXOLog::d("zero_mask ...");
  const GraphInterface io = graph_interface(*ir);
  auto [sparse_flag, fold_const] = sparse_weights();
  // Checked before the folding, which takes out outputs that became constants with a
  // warning of its own.
  check_graph_interface(*ir, io, "zero_mask");
  if (fold_const) {
    // A graph input is the caller's to feed: where its every road to an output now passes a
    // zeroed weight, the weights stay zero in their nodes, which give the same values.
    const std::vector<std::string> unread = inputs_folding_leaves(*ir);
    if (unread.empty())
      fold_constant(true, false);
    else
      VEXOLog::d("zero_mask: the zeroed weights are not folded, which would leave the graph inputs " +
                 pytext::repr(unread) + " unread.");
  }
  VEXOLog::d("zero_mask done.");
  if (ir->check && sparse_flag) {
    ir->save_check_onnx("check4_zero_mask.onnx");
    _calc_cosine("zero_mask");
  }
  VEXOLog::d("");
  return sparse_flag;
}

}  // namespace vexo
