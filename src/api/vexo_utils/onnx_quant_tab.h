// Reading a quantisation table back from an ONNX model annotated in the toolkit's own
// layout: per tensor T, quantization_annotation keys "dtype" and "qmethod", and the
// constants T_quant_min, T_quant_max, T_quant_scale and T_quant_zero_point (or the
// constants that T's entries "min", "max", "scale" and "zero_point" name, where the writer
// chose other names because the model held tensors of those).
#pragma once

#include <string>

#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

// An entry for every node input (except a Reshape's shape, a Clip's bounds and a Pad's
// pads) in graph order, then for every graph output; `qtype` is "dfp" when
// `quantized_dtype` contains "dfp", otherwise "asym". A visited tensor that lacks one of
// its four constants throws vexo::Error naming the constant.
QuantTab _parse_onnx_quant_tab(const IRGraph& ir, const std::string& quantized_dtype);

}  // namespace vexo
