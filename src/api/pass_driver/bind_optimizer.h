// The optimiser class of vexo.api.pass_driver and the module's fusion log record.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::pass_driver_py {

void bind_optimizer(nanobind::module_& m);

}  // namespace vexo::pass_driver_py
