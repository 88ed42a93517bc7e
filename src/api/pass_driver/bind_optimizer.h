// The optimiser class of vexo.api.pass_driver and the module's fusion log record.
#pragma once

#include <nanobind/nanobind.h>

#include "api/model_net/ir_graph.h"

namespace vexo::pass_driver_py {

// The graph an argument holds; anything else (an onnx model, a path) is a TypeError that
// says what was given.
IRGraph& graph_arg(nanobind::handle obj, const char* what);

void bind_optimizer(nanobind::module_& m);

}  // namespace vexo::pass_driver_py
