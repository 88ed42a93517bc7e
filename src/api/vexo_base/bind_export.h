// The export, the load and the encryption call of VEXOBase.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

void bind_export(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
