// GraphOptimizer::zero_mask: the optimiser's weight sparsification step.
#include "api/model_net/graph_interface.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/outlier.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {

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
  if (fold_const) fold_constant(true, false);
  VEXOLog::d("zero_mask done.");
  if (ir->check && sparse_flag) {
    ir->save_onnx("check4_zero_mask.onnx");
    _calc_cosine("zero_mask");
  }
  VEXOLog::d("");
  return sparse_flag;
}

}  // namespace vexo
