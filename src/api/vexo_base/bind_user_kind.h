// User operator registration, the deployment project request and the ONNX-only optimisation
// on the API object.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

namespace nb = nanobind;

void bind_user_kind(nb::module_& m);
void bind_optimize_onnx(nb::module_& m);

}  // namespace vexo::vexo_base_py
