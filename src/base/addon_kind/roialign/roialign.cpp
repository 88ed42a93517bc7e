#include "base/addon_kind/roialign/roialign.h"

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"

namespace vexo::addon {

ShapeInferResult roialign_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<DType>& in_dtypes) {
  const int64_t oh = nd::int_attr(ir, node, "output_height");
  const int64_t ow = nd::int_attr(ir, node, "output_width");
  const DimList& rois = nd::shape_at(in_shapes, 1);
  return {{DimList{nd::entry(rois, 0), nd::entry(nd::shape_at(in_shapes, 0), 1), oh, ow}},
          {nd::first_dtype(in_dtypes)}};
}

// The compute restates the node as a standard RoiAlign run by the inference service, which
// is not there yet.
std::vector<Tensor> roialign_infer(IRGraph&, const onnx::NodeProto&, const std::vector<Tensor>&, Inters*,
                                   const QuantTab*) {
  throw Error("The reference compute of the extended operator 'exRoiAlign' is not built yet!");
}

}  // namespace vexo::addon
