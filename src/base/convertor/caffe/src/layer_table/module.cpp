/*
 * Exposes the layer table to Python, with onnx's TensorProto as an attribute.
 */
#include "base/convertor/caffe/bind_caffe_modules.h"
#include "common/py/bridge.h"

NB_MODULE(layer_table, m) {
  vexo::py::init_bridge();
  m.attr("TensorProto") = vexo::py::require_module("onnx").attr("TensorProto");
  vexo::caffe_py::bind_layer_table(m);
}
