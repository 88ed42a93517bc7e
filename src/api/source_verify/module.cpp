/*
 * Builds the source_verify Python extension, initialising the bridge before the binding groups
 * register on the module.
 */
#include <nanobind/nanobind.h>

#include "api/source_verify/bind_checks.h"
#include "common/py/bridge.h"

NB_MODULE(source_verify, m) {
  vexo::py::init_bridge();
  vexo::source_verify_py::bind_common(m);
  vexo::source_verify_py::bind_tf(m);
  vexo::source_verify_py::bind_mxnet(m);
  vexo::source_verify_py::bind_caffe(m);
}
