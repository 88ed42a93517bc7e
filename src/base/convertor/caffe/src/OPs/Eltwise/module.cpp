/*
 * Builds the Eltwise Python module, loading c2oObject before binding its functions.
 */
#include "base/convertor/caffe/bind_caffe_modules.h"
#include "common/py/bridge.h"

NB_MODULE(Eltwise, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.base.convertor.caffe.src.c2oObject");
  vexo::caffe_py::bind_Eltwise(m);
}
