// The layer converters: each derives the ONNX attributes and the output shape of one
// kind of Caffe layer and builds its node through the node builder. The converter
// (Caffe2Onnx) is their caller; the Python modules of OPs bind them one module each.
//
// Where a converter hands the caller's input shapes on as its output shapes, it returns
// an equal value, not the same object: only our converter calls these, and nothing of
// it relies on the two being one list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "outside/caffe/c2o_object.h"

namespace vexo::caffe_fe::ops {

using LayerList = std::vector<const Layer*>;

// Upsample
Attrs getUpsampleAttri(const Layer& layer);
Shapes getUpsampleOutShape(const Shapes& input_shape, const Layer& layer);
C2oNode createUpsample(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                       const Shapes& input_shape);

// BatchNorm (handed the layer list and a position, possibly that of the Scale after it)
Attrs getBNAttri(const LayerList& layers, int64_t index);
Shapes getBNOutShape(const Shapes& input_shape);
C2oNode createBN(const LayerList& layers, const std::string& nodename, const Names& inname, const Names& outname,
                 const Shapes& input_shape, int64_t index);

// Pooling: getPoolingOutShape may enlarge the end pads of `dict` for ceil rounding.
Attrs getPoolingAttri(const Layer& layer, bool ceil_mode);
Shapes getPoolingOutShape(const Shapes& input_shape, const Layer& layer, Attrs& dict, bool with_indices = false,
                          bool ceil_mode = true);
C2oNode createPooling(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                      const Shapes& input_shape, bool ceil_mode = true);

// ConvTranspose
Attrs getConvTransposeAttri(const Layer& layer);
Shapes getConvTransposeOutShape(const Shapes& input_shape, const Layer& layer, const Attrs& dict);
C2oNode createConvTranspose(const Layer& layer, const std::string& nodename, const Names& inname,
                            const Names& outname, const Shapes& input_shape);

// Gemm and MatMul
Attrs getGemmAttri(const Layer& layer);
Shapes getGemmOutShape(const Shapes& input_shape, int64_t num_output);
C2oNode createGemm(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape, int64_t num_output);
Shapes getDotLayerOutShape(const Shapes& input_shape);
C2oNode createDotLayer(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                       const Shapes& input_shape);

// Resize. The scales case multiplies the input's height and width by float scales; the
// products stay as they come (`height`, `width`) and the node's shape takes their floor,
// as the ONNX operator sizes its output.
struct ResizeOut {
  Shape output_shape;  // [N, C, H', W'] as integers
  bool sizes = false;  // the "sizes" case, else "scales"
  double height = 0, width = 0;
  std::vector<double> scale_param;  // [1.0, 1.0, hs, ws] in the scales case
};
Attrs getResizeAttri(const Layer& layer);
// An "Upsample" layer in the scales case gets its scale stored into resize_param.
ResizeOut getResizeOutShape(Layer& layer, const Shapes& input_shape);
C2oNode createResize(Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                     const Shapes& input_shape);

// UnPooling (MaxUnpool). `output_shape_` = [target [h, w] or [], reference [h, w]]; the
// target's differences from the reference go to the end pads.
Attrs getUnPoolingAttri(const Layer& layer);
Shapes getUnPoolingOutShape(const Shapes& input_shape, const Layer& layer, const Attrs& dict);
C2oNode createUnPooling(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                        const Shapes& input_shape, const std::vector<Shape>& output_shape_);

// Eltwise
C2oNode createEltwise(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                      const Shapes& input_shape);
C2oNode eltwise_mul(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape);
C2oNode eltwise_add(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape);
C2oNode eltwise_max(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape);

// The attribute-free converters: TanH, PRelu, Div, Add, Sigmoid, BNLL (op types Tanh,
// PRelu, Div, Add, Sigmoid, Softplus); the output shapes are the input shapes.
C2oNode create_plain(const char* op_type, const Layer& layer, const std::string& nodename, const Names& inname,
                     const Names& outname, const Shapes& input_shape);

// The shape-preserving converters with attributes.
Attrs getReluAttri(const Layer& layer);
C2oNode createRelu(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape);
Attrs getLpNormalizationAttri(const Layer& layer);
C2oNode createLpNormalization(const Layer& layer, const std::string& nodename, const Names& inname,
                              const Names& outname, const Shapes& input_shape);
Attrs getHardSigmoidAttri(const Layer& layer);
C2oNode createHardSigmoid(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                          const Shapes& input_shape);
Attrs getLRNAttri(const Layer& layer);
C2oNode createLRN(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                  const Shapes& input_shape);
Attrs getDropoutAttri(const Layer& layer);
C2oNode createDropout(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                      const Shapes& input_shape);
Attrs getActivationAttri(const Layer& layer);
C2oNode createActivation(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                         const Shapes& input_shape);

// Tile
Shapes getTileOutShape(const Layer& layer, const Shapes& input_shape);
C2oNode createTile(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape);

// Crop (Slice)
Shapes getConcatOutShape(const Shapes& input_shape);
C2oNode createCrop(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape);
C2oNode createSlice(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape, const Shapes& output_shape);

// ReduceL2
Attrs getReduceL2Attri(const Layer& layer);
Shapes getReduceL2OutShape(const Shapes& input_shape);
C2oNode createReduceL2(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                       const Shapes& input_shape);

// ROIPooling (MaxRoiPool)
Attrs getROIPoolingAttri(const Layer& layer);
Shapes getROIPoolingOutShape(const Shapes& input_shape, const Attrs& dict);
C2oNode createROIPooling(const Layer& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const Shapes& input_shape);

}  // namespace vexo::caffe_fe::ops
