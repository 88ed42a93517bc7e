/*
 * Supplies the default pass list and process-wide switches that optimiser objects share, plus a
 * comparison hook that does nothing unless overridden.
 */
#include "api/pass_driver/graph_optimizer.h"

#include "common/log.h"

namespace vexo {

// Copied into each optimiser's own `passes`, so editing one object's list leaves the others
// unchanged.
const std::vector<std::string> OPTIMIZER_PASSES = {
    "eliminate_deadend",          "eliminate_nop_dropout",        "eliminate_nop_monotone_argmax",
    "eliminate_nop_pad",          "eliminate_nop_transpose",      "eliminate_unused_initializer",
    "fuse_consecutive_concats",   "fuse_consecutive_log_softmax", "fuse_consecutive_transposes",
    "fuse_matmul_add_bias_into_gemm", "fuse_transpose_into_gemm", "nop"};

// Our modules are always the compiled form.
bool is_release = true;
bool fuse_follow_moved = true;

// Keeps only the address, so the graph must outlive this object.
GraphOptimizer::GraphOptimizer(IRGraph& graph) : ir(&graph) {}

void GraphOptimizer::_calc_cosine(const std::string&) {}

}  // namespace vexo
