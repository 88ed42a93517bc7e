// The optimiser's channel pruning step.
#include "api/channel_trim/channel_trim.h"
#include "api/pass_driver/graph_optimizer.h"
#include "common/log.h"

namespace vexo {

bool GraphOptimizer::channel_trim() {
  VEXOLog::d("channel_trim ...");
  bool pruned = channel_trim::channel_trim(*ir);
  VEXOLog::d("channel_trim done.");
  // The check model is written and the cosine comparison run only when checking is on and the step
  // reported pruning.
  if (ir->check && pruned) {
    ir->save_check_onnx("check5_channel_trim.onnx");
    _calc_cosine("channel_trim");
  }
  VEXOLog::d("");
  return pruned;
}

}  // namespace vexo
