// exStripFilter: a Conv that streams along W; its shape function gives one output column.
#pragma once

#include <optional>

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult exStripFilter_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                 const std::vector<DType>& in_dtypes);
std::vector<Tensor> exStripFilter_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                              Inters* inters, const QuantTab* quant_tab);

// Whether a Conv node can stream along W: its leading W pad must equal the kernel's W reach
// and its trailing W pad be zero, so an output column never reads a later input column.
// A refusal logs one warning; a non-4-D input is refused silently.
bool is_convertable(IRGraph& ir, const onnx::NodeProto& node);
// The node re-typed as exStripFilter (a copy; the graph is not touched), or nullopt when
// is_convertable refuses it.
std::optional<onnx::NodeProto> convert(IRGraph& ir, const onnx::NodeProto& node);

}  // namespace vexo::addon
