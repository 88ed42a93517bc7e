// The core's own hooks of `apply_hybrid_cfg`, for the quantiser's callers: kept apart from
// the quantiser's header, whose QAT record type shares a name with the optimiser's.
#include "api/calib_kit/compute_param.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/vexo_platform/host_platform.h"

namespace vexo {

HybridHooks hybrid_hooks(IRGraph& ir) {
  HybridHooks hooks;
  hooks.soc_of = [](const std::string& target) { return platform::get_soc_from_npu_target_str(target); };
  hooks.cleanup = [&ir](QuantTab& tab) {
    GraphOptimizer opt(ir);
    FuseOpsArgs args;
    args.passes = std::vector<std::string>{"fuse_two_dataconvert", "remove_parallel_exdataconvert",
                                           "remove_invalid_dataconvert"};
    args.check_disable = true;
    args.sort_nodes = false;
    opt.fuse_ops(tab, args);
    tab = std::move(opt.quant_tab);
  };
  return hooks;
}

}  // namespace vexo
