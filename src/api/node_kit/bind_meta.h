// The metadata and dynamic-shape functions of vexo.api.node_kit.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::node_kit_py {

namespace nb = nanobind;

void bind_meta(nb::module_& m);

}  // namespace vexo::node_kit_py
