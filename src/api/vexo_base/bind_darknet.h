// The Darknet importer of the Python API object and the converter it calls.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

// Adds `load_darknet` to the class that bind_base registered in `m`, and the converter's
// two entry points as module functions.
void bind_darknet(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
