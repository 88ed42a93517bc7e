// The TensorFlow (frozen graph) and TFLite importers of the Python API object.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

// Adds the methods to the class that bind_base registered in `m`.
void bind_tf(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
