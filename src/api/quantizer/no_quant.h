// Which node inputs the NPU leaves unquantised: shapes, axes, indices, bounds, statistics,
// quantisation parameters, and every input of the integer, control-flow, sequence and
// already-quantised operator families. Every stage that creates or applies a record for a
// node input asks `skip_no_quant` first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"

namespace vexo {

// Op type -> input positions that stay unquantised; an empty list stands for every input.
const ordered_map<std::string, std::vector<int64_t>>& tab_input_no_quant();

// Whether the table excludes position `i` of `op_type`, whatever the tensor is.
bool listed_no_quant(const std::string& op_type, size_t i);

// Whether input `i` of `node` stays unquantised: not float32, no dimension, an empty 1-D
// tensor, or listed for the operator.
bool skip_no_quant(const IRGraph& ir, const onnx::NodeProto& node, size_t i);

}  // namespace vexo
