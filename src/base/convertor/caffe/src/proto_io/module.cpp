#include "base/convertor/caffe/bind_caffe.h"
#include "common/py/bridge.h"

NB_MODULE(proto_io, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.base.convertor.caffe.proto.caffe_pb2");
  vexo::caffe_py::bind_proto_io(m);
}
