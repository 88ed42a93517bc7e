#include <nanobind/nanobind.h>

#include "common/py/bridge.h"
#include "common/services.h"

namespace nb = nanobind;

// Runs the core's services from Python, the way core code calls them.
void bind_services_probe(nb::module_& m) {
  m.def("infer_shapes", [](nb::handle model) {
    auto proto = vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "a model");
    vexo::onnx::ModelProto out;
    {
      nb::gil_scoped_release release;  // the service must take the GIL itself
      out = vexo::Services::shape_inference().infer_shapes(proto);
    }
    return vexo::py::to_py_message(out, "ModelProto");
  });
  m.def("check_model", [](nb::handle model) {
    auto proto = vexo::py::from_py_message<vexo::onnx::ModelProto>(model, "a model");
    nb::gil_scoped_release release;
    vexo::Services::model_checker().check_model(proto);
  });
}
