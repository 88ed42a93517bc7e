// Shape sets from several model files, shape-set matching at run time, the merge of
// shared-constant copies after quantisation and the batch expansion with its output check.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

// Adds the methods to the class that bind_base registered in `m`.
void bind_dynamic(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
