// The bind functions of the Caffe front end's modules, one per module at its package path.
// Apart from bind_caffe.h so that a module's one-line entry point does not parse the Caffe
// message classes.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::caffe_py {

namespace nb = nanobind;

void bind_c2oObject(nb::module_& m);
void bind_proto_io(nb::module_& m);
void bind_layer_table(nb::module_& m);
void bind_caffe2onnx(nb::module_& m);

// The converter modules of OPs.
void bind_Upsample(nb::module_& m);
void bind_BatchNorm(nb::module_& m);
void bind_Pooling(nb::module_& m);
void bind_ConvTranspose(nb::module_& m);
void bind_Gemm(nb::module_& m);
void bind_DotLayer(nb::module_& m);
void bind_Resize(nb::module_& m);
void bind_UnPooling(nb::module_& m);
void bind_Eltwise(nb::module_& m);
void bind_TanH(nb::module_& m);
void bind_PRelu(nb::module_& m);
void bind_Div(nb::module_& m);
void bind_Add(nb::module_& m);
void bind_Sigmoid(nb::module_& m);
void bind_BNLL(nb::module_& m);
void bind_ReLU(nb::module_& m);
void bind_LpNormalization(nb::module_& m);
void bind_HardSigmoid(nb::module_& m);
void bind_LRN(nb::module_& m);
void bind_Dropout(nb::module_& m);
void bind_exNonlinear(nb::module_& m);
void bind_Tile(nb::module_& m);
void bind_Crop(nb::module_& m);
void bind_ReduceL2(nb::module_& m);
void bind_ROIPooling(nb::module_& m);

}  // namespace vexo::caffe_py
