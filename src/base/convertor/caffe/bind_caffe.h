// The Python side of the Caffe front end: the conversions between Python values (Caffe
// messages of caffe_pb2, shape lists, attribute dicts) and the core's, and one bind
// function per module at its package path. Messages cross as serialized bytes.
#pragma once

#include <nanobind/nanobind.h>

#include "outside/caffe/c2o_object.h"

namespace vexo::caffe_py {

namespace nb = nanobind;

// A caffe_pb2 message (or its bytes) as the core's message.
caffe_fe::Layer layer_from(nb::handle obj);
// Puts the core's message back into the caller's Python message, in place.
void assign_back(nb::handle target, const google::protobuf::Message& msg);
caffe_fe::Shapes shapes_from(nb::handle obj);
nb::list shapes_to(const caffe_fe::Shapes& shapes);
caffe_fe::Names names_from(nb::handle obj);
caffe_fe::Attrs attrs_from(nb::handle dict);
nb::dict attrs_to(const caffe_fe::Attrs& attrs);
nb::object node_to(caffe_fe::C2oNode node);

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
