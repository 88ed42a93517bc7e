// The MXNet importer of the Python API object.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

// Adds the method to the class that bind_base registered in `m`.
void bind_mxnet(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
