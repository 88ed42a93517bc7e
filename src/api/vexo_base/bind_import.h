// The importer and graph-creation methods of the Python API object.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

// Adds the methods to the class that bind_base registered in `m`.
void bind_import(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
