// Operator lists of the range alignment optimiser that other modules read.
#pragma once

#include <string>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo {

class IRGraph;

// The operator types whose output values keep the range of their input.
const std::vector<std::string>& no_change_node();

// Whether `node`, of one of those types, keeps its input's range as it stands: a Resize only
// in its nearest mode (an interpolating one loses the values between its samples and a
// cubic one overshoots them).
bool keeps_range(const onnx::NodeProto& node);

// An AveragePool whose divisor counts the padding: it averages zeros in at the borders.
bool pads_join_average(const IRGraph& ir, const onnx::NodeProto& n);

}  // namespace vexo
