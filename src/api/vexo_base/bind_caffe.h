// The Caffe importer of the Python API object.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

// Adds `load_caffe` to the class that bind_base registered in `m`.
void bind_caffe(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
