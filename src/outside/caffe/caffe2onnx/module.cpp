/*
 * Binds the converter for Python, once the bridge and onnx are set up.
 */
#include "base/convertor/caffe/bind_caffe_modules.h"
#include "common/py/bridge.h"

NB_MODULE(caffe2onnx, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("onnx");
  vexo::caffe_py::bind_caffe2onnx(m);
}
