// The demo project generator at vexo.api.app_emit, bound into this module.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

namespace nb = nanobind;

// `gen_cpp(cpp_gen_cfg, VEXOBase)`: the demo project; returns 0.
nb::object gen_cpp(nb::handle cfg, nb::handle api);
void bind_app_emit(nb::module_& m);

}  // namespace vexo::vexo_base_py
