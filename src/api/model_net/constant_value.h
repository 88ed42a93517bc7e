// The tensor a Constant node stands for, whichever of its attribute forms holds it.
#pragma once

#include <optional>
#include <string>

#include "common/onnx_proto.h"

namespace vexo {

// The node's first attribute as a tensor: `value` as it is, `value_float` and `value_int`
// as scalars, `value_floats` and `value_ints` as vectors, and the string forms likewise,
// with the element types onnx gives them (float32, int64, string). nullopt for a form
// that is no dense tensor (`sparse_value`). The node must have an attribute.
std::optional<onnx::TensorProto> constant_value(const onnx::NodeProto& n);

// What an error names a Constant by: its node name, or its output's when the node has none
// (exporters often leave Constants unnamed).
inline const std::string& constant_label(const onnx::NodeProto& n) {
  return n.name().empty() && n.output_size() > 0 ? n.output(0) : n.name();
}

}  // namespace vexo
