// Which of the first two inputs of an element-wise node is a constant of the graph.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"

namespace vexo {

// The constant input and the other one, by name and position; all four empty when neither
// of the first two inputs is a constant. Input 0 wins when both are.
struct PointwiseConst {
  std::optional<std::string> const_name;
  std::optional<int> const_idx;
  std::optional<std::string> other_name;
  std::optional<int> other_idx;
};

// Throws vexo::IndexError for a node with fewer than two inputs.
PointwiseConst get_pointwise_const(const IRGraph& ir, const onnx::NodeProto& node);
// The same for a node given by its input names.
PointwiseConst get_pointwise_const(const IRGraph& ir, const std::vector<std::string>& inputs);

}  // namespace vexo
