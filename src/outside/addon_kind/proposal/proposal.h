// exProposal: the region proposals of a two-stage detector, from the converter's Caffe
// Proposal layer. Inputs: scores [N, 2A, H, W] (background, then foreground), box deltas
// [N, 4A, H, W], image info [N, 3] (height, width, scale) and the base anchors [A, 4]
// (x1, y1, x2, y2), the input whose name ends in "_anchors" (else input 3). Attributes:
// `feat_stride` 16, `pre_nms_topn` 6000, `post_nms_topn` 300, `nms_thresh` 0.7, `min_size` 16.
// Output [N * post_nms_topn, 5]: rows (image index, x1, y1, x2, y2), by falling score,
// zero rows after the last proposal.
#pragma once

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon {

ShapeInferResult proposal_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<DType>& in_dtypes);
std::vector<Tensor> proposal_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                   Inters* inters, const QuantTab* quant_tab);

}  // namespace vexo::addon
