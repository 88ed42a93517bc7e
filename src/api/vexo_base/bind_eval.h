// The board evaluations of VEXOBase: eval_perf, eval_memory and their report formatters.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_base_py {

void bind_eval(nanobind::module_& m);

}  // namespace vexo::vexo_base_py
