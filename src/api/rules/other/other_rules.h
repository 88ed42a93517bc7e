// The miscellaneous rule module: the rule that collapses one segmentation model's
// attention-mask sub-graph into an exFcclipNonzero node, and its two tables.
#pragma once

#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_other {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_other();
const RuleTable& cvt_other();

// mask_rules.cpp
RuleResult _p_fuse_fcclip_nonzero(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_other
