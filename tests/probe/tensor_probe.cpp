// The Tensor bridge and message conversion, reached from Python tests.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"
#include "common/tensor/tensor_proto.h"

namespace nb = nanobind;
using namespace nb::literals;

void bind_tensor_probe(nb::module_& m) {
  m.def("tensor_to_proto_bytes", [](nb::handle array, const std::string& name, bool raw) {
    // The array passes through two conversions, NumPy to Tensor and Tensor to message, before it
    // is serialized; raw is true unless the caller says otherwise.
    return vexo::py::to_bytes(vexo::tensor_to_proto(vexo::py::from_numpy(array), name, raw));
  }, "array"_a, "name"_a = "", "raw"_a = true);
  m.def("tensor_from_proto_bytes", [](nb::handle proto) {
    auto msg = vexo::py::from_py_message<vexo::onnx::TensorProto>(proto, "a tensor");
    return vexo::py::to_numpy(vexo::tensor_from_proto(msg));
  }, "proto"_a);
  // No protobuf message is involved, so a difference between input and output comes from the NumPy
  // bridge alone. The readonly flag goes to the outgoing conversion only.
  m.def("roundtrip", [](nb::handle array, bool readonly) {
    return vexo::py::to_numpy(vexo::py::from_numpy(array), readonly);
  }, "array"_a, "readonly"_a = false);
}
