/*
 * Builds the c2oObject Python extension, setting up the bridge before the bindings.
 */
#include "base/convertor/caffe/bind_caffe_modules.h"
#include "common/py/bridge.h"

NB_MODULE(c2oObject, m) {
  vexo::py::init_bridge();
  vexo::caffe_py::bind_c2oObject(m);
}
