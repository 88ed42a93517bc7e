// exLSTM and exGRU: the ONNX LSTM and GRU with their sequence output in a layout of their
// own. Inputs as ONNX has them (X, W, R, B, sequence_lens, initial_h, initial_c, P; empty
// names for absent ones). `input_layout` "snc" takes X as [S, B, I], "sbnc" as [S, 1, B, I];
// `output_layout` "snc" writes Y as [S, B, D*H], "sbnc" as ONNX does, [S, D, B, H]. Y_h
// (and Y_c) are [D, B, H]. Default activations only; no projections.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult lstm_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                  const std::vector<DType>& in_dtypes);
std::vector<Tensor> lstm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                               Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
