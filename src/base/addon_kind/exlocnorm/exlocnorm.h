// exLocNorm: local response normalisation within each channel's plane, computed by the
// numeric-kernel library.
#pragma once

#include <functional>

#include "base/addon_kind/addon_kind.h"
#include "outside/libnmath/nmath.h"

namespace vexo::addon {

ShapeInferResult exlocnorm_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                       const std::vector<DType>& in_dtypes);
std::vector<Tensor> exlocnorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                    Inters* inters, const QuantTab* quant_tab);

// The library is found by whoever knows where it lies (the Python side); the compute asks
// for the kernel at its first run, so loading the registry does not need the library.
using LocNormKernel = decltype(&::exLocNorm);
void set_locnorm_kernel_source(std::function<LocNormKernel()> source);

}  // namespace vexo::addon
