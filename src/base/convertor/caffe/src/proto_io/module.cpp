/*
 * Builds the proto_io Python module: starts the bridge, publishes three required Python modules as
 * attributes, then hands over to bind_proto_io.
 */
#include "base/convertor/caffe/bind_caffe_modules.h"
#include "common/py/bridge.h"

NB_MODULE(proto_io, m) {
  vexo::py::init_bridge();
  m.attr("caffe_pb2") = vexo::py::require_module("vexo.base.convertor.caffe.proto.caffe_pb2");
  m.attr("text_format") = vexo::py::require_module("google.protobuf.text_format");
  m.attr("onnx") = vexo::py::require_module("onnx");
  vexo::caffe_py::bind_proto_io(m);
}
